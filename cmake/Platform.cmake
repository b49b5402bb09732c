# The platform unit and the feature checks of the toolchain.
#
#   KYR_PORTABILITY_PLATFORM  auto (Linux on Linux, posix elsewhere), linux or
#                             posix: which platform source the library uses.
#   KYR_PORTABILITY_HAVE_CONDATTR_SETCLOCK
#                             found by a configure check; set it OFF to use
#                             the real-time fallback of timed waits anyway.

set(KYR_PORTABILITY_PLATFORM "auto" CACHE STRING "Platform unit: auto, linux or posix")
set_property(CACHE KYR_PORTABILITY_PLATFORM PROPERTY STRINGS auto linux posix)

if(KYR_PORTABILITY_PLATFORM STREQUAL "auto")
    if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
        set(KYR_PORTABILITY_PLATFORM_RESOLVED linux)
    else()
        set(KYR_PORTABILITY_PLATFORM_RESOLVED posix)
    endif()
elseif(KYR_PORTABILITY_PLATFORM MATCHES "^(linux|posix)$")
    set(KYR_PORTABILITY_PLATFORM_RESOLVED ${KYR_PORTABILITY_PLATFORM})
else()
    message(FATAL_ERROR "KYR_PORTABILITY_PLATFORM must be auto, linux or posix, not '${KYR_PORTABILITY_PLATFORM}'")
endif()
if(KYR_PORTABILITY_PLATFORM_RESOLVED STREQUAL "linux" AND NOT CMAKE_SYSTEM_NAME STREQUAL "Linux")
    message(FATAL_ERROR "KYR_PORTABILITY_PLATFORM=linux needs a Linux target")
endif()

if(KYR_PORTABILITY_PLATFORM_RESOLVED STREQUAL "linux")
    set(KYR_PORTABILITY_PLATFORM_SOURCES src/Port_ThrPlatformLinux.cpp src/Port_ThrPlatformClock.cpp)
else()
    set(KYR_PORTABILITY_PLATFORM_SOURCES src/Port_ThrPlatformPosix.cpp src/Port_ThrPlatformClock.cpp)
endif()
message(STATUS "KYR_Portability platform unit: ${KYR_PORTABILITY_PLATFORM_RESOLVED}")

# pthread_condattr_setclock is an option of POSIX that some systems lack.
if(NOT DEFINED KYR_PORTABILITY_HAVE_CONDATTR_SETCLOCK)
    include(CheckCXXSourceCompiles)
    set(CMAKE_REQUIRED_LIBRARIES Threads::Threads)
    check_cxx_source_compiles("
#include <pthread.h>
#include <time.h>
int main() { pthread_condattr_t a; pthread_condattr_init(&a); return pthread_condattr_setclock(&a, CLOCK_MONOTONIC); }"
        KYR_PORTABILITY_CONDATTR_SETCLOCK_FOUND)
    unset(CMAKE_REQUIRED_LIBRARIES)
    set(kyr_setclock OFF)
    if(KYR_PORTABILITY_CONDATTR_SETCLOCK_FOUND)
        set(kyr_setclock ON)
    endif()
    set(KYR_PORTABILITY_HAVE_CONDATTR_SETCLOCK ${kyr_setclock} CACHE BOOL
        "Timed waits use a condition bound to the monotonic clock (OFF: real-time slices re-checked on the monotonic clock)")
endif()
message(STATUS "KYR_Portability timed waits on a monotonic condition: ${KYR_PORTABILITY_HAVE_CONDATTR_SETCLOCK}")

# Adds a link option only where the toolchain's linker accepts it.
include(CheckLinkerFlag)
function(kyr_link_option_if_supported target flag var)
    check_linker_flag(CXX "${flag}" ${var})
    if(${var})
        target_link_options(${target} PRIVATE "${flag}")
    endif()
endfunction()
