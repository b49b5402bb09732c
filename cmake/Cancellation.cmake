# How threads are cancelled and exit.
#
#   KYR_PORTABILITY_CANCELLATION  auto (the default: library on Windows,
#                                 native elsewhere), native or library.
#
# native: the platform's deferred cancellation; the C library unwinds a
# cancelled or exiting thread (glibc does). library: the library cancels the
# threads it starts itself, with an exception that unwinds them at its own
# cancellation points, on platforms whose native cancellation runs no C++
# destructor (winpthreads); selectable on Linux so that the whole suite runs
# over it too. The definition is visible to the build tree's own tests, which
# read the start record (larger in the library mode); an installed package
# never carries it, and the public headers do not use it.

set(KYR_PORTABILITY_CANCELLATION "auto" CACHE STRING "Cancellation: auto, native or library")
set_property(CACHE KYR_PORTABILITY_CANCELLATION PROPERTY STRINGS auto native library)

if(KYR_PORTABILITY_CANCELLATION STREQUAL "auto")
    if(CMAKE_SYSTEM_NAME STREQUAL "Windows")
        set(KYR_PORTABILITY_CANCELLATION_RESOLVED library)
    else()
        set(KYR_PORTABILITY_CANCELLATION_RESOLVED native)
    endif()
elseif(KYR_PORTABILITY_CANCELLATION MATCHES "^(native|library)$")
    set(KYR_PORTABILITY_CANCELLATION_RESOLVED ${KYR_PORTABILITY_CANCELLATION})
else()
    message(FATAL_ERROR "KYR_PORTABILITY_CANCELLATION must be auto, native or library, not '${KYR_PORTABILITY_CANCELLATION}'")
endif()
if(KYR_PORTABILITY_CANCELLATION_RESOLVED STREQUAL "native" AND CMAKE_SYSTEM_NAME STREQUAL "Windows")
    message(FATAL_ERROR "KYR_PORTABILITY_CANCELLATION=native is not available on Windows: its native cancellation does not unwind")
endif()
message(STATUS "KYR_Portability cancellation: ${KYR_PORTABILITY_CANCELLATION_RESOLVED}")

if(KYR_PORTABILITY_CANCELLATION_RESOLVED STREQUAL "library")
    target_sources(KYR_Portability PRIVATE ${PROJECT_SOURCE_DIR}/src/Port_ThrCancelLibrary.cpp)
    target_compile_definitions(KYR_Portability PUBLIC $<BUILD_INTERFACE:KYR_PORTABILITY_LIBRARY_CANCELLATION=1>)
else()
    target_sources(KYR_Portability PRIVATE ${PROJECT_SOURCE_DIR}/src/Port_ThrCancelNative.cpp)
endif()
