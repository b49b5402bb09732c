# The platform unit and the feature checks of the toolchain.
#
#   KYR_PORTABILITY_PLATFORM  auto (linux on Linux, windows on Windows, posix
#                             elsewhere), linux, windows or posix: which
#                             platform source the library uses.
#   KYR_PORTABILITY_HAVE_CONDATTR_SETCLOCK
#                             found by a configure check; set it OFF to use
#                             the real-time fallback of timed waits anyway.

set(KYR_PORTABILITY_PLATFORM "auto" CACHE STRING "Platform unit: auto, linux, windows or posix")
set_property(CACHE KYR_PORTABILITY_PLATFORM PROPERTY STRINGS auto linux windows posix)

if(KYR_PORTABILITY_PLATFORM STREQUAL "auto")
    if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
        set(KYR_PORTABILITY_PLATFORM_RESOLVED linux)
    elseif(WIN32)
        set(KYR_PORTABILITY_PLATFORM_RESOLVED windows)
    else()
        set(KYR_PORTABILITY_PLATFORM_RESOLVED posix)
    endif()
elseif(KYR_PORTABILITY_PLATFORM MATCHES "^(linux|windows|posix)$")
    set(KYR_PORTABILITY_PLATFORM_RESOLVED ${KYR_PORTABILITY_PLATFORM})
else()
    message(FATAL_ERROR "KYR_PORTABILITY_PLATFORM must be auto, linux, windows or posix, not '${KYR_PORTABILITY_PLATFORM}'")
endif()
if(KYR_PORTABILITY_PLATFORM_RESOLVED STREQUAL "linux" AND NOT CMAKE_SYSTEM_NAME STREQUAL "Linux")
    message(FATAL_ERROR "KYR_PORTABILITY_PLATFORM=linux needs a Linux target")
endif()
# Windows has no sysconf, which the portable unit needs, and the Windows
# unit needs Windows.
if(KYR_PORTABILITY_PLATFORM_RESOLVED STREQUAL "windows" AND NOT WIN32)
    message(FATAL_ERROR "KYR_PORTABILITY_PLATFORM=windows needs a Windows target")
endif()
if(KYR_PORTABILITY_PLATFORM_RESOLVED STREQUAL "posix" AND WIN32)
    message(FATAL_ERROR "KYR_PORTABILITY_PLATFORM=posix needs a POSIX system; on Windows use windows")
endif()

if(KYR_PORTABILITY_PLATFORM_RESOLVED STREQUAL "linux")
    set(KYR_PORTABILITY_PLATFORM_SOURCES src/Port_ThrPlatformLinux.cpp src/Port_ThrPlatformPosixCommon.cpp
        src/Port_ThrPlatformClock.cpp)
elseif(KYR_PORTABILITY_PLATFORM_RESOLVED STREQUAL "windows")
    set(KYR_PORTABILITY_PLATFORM_SOURCES src/Port_ThrPlatformWindows.cpp src/Port_ThrPlatformClock.cpp)
    # WaitOnAddress and WakeByAddressAll.
    set(KYR_PORTABILITY_PLATFORM_LIBRARIES synchronization)
else()
    set(KYR_PORTABILITY_PLATFORM_SOURCES src/Port_ThrPlatformPosix.cpp src/Port_ThrPlatformPosixCommon.cpp
        src/Port_ThrPlatformClock.cpp)
endif()
message(STATUS "KYR_Portability platform unit: ${KYR_PORTABILITY_PLATFORM_RESOLVED}")

# pthread_condattr_setclock is an option of POSIX that some systems lack,
# and one that compiles is not always one that works: winpthreads declares
# and links it, then refuses CLOCK_MONOTONIC with EINVAL, and a condition
# that cannot be initialised fails every timed wait. So the call is run
# where the configure step can run what it builds (natively, or through the
# toolchain's emulator); a cross build that cannot run it trusts the
# compile check, except for a Windows target, whose answer is known.
if(NOT DEFINED KYR_PORTABILITY_HAVE_CONDATTR_SETCLOCK)
    include(CheckCXXSourceCompiles)
    include(CheckCXXSourceRuns)
    set(kyr_setclock_source "
#include <pthread.h>
#include <time.h>
int main() { pthread_condattr_t a; pthread_condattr_init(&a); return pthread_condattr_setclock(&a, CLOCK_MONOTONIC); }")
    set(CMAKE_REQUIRED_LIBRARIES Threads::Threads)
    check_cxx_source_compiles("${kyr_setclock_source}" KYR_PORTABILITY_CONDATTR_SETCLOCK_FOUND)
    set(kyr_setclock OFF)
    if(KYR_PORTABILITY_CONDATTR_SETCLOCK_FOUND)
        if(NOT CMAKE_CROSSCOMPILING OR CMAKE_CROSSCOMPILING_EMULATOR)
            check_cxx_source_runs("${kyr_setclock_source}" KYR_PORTABILITY_CONDATTR_SETCLOCK_WORKS)
            if(KYR_PORTABILITY_CONDATTR_SETCLOCK_WORKS)
                set(kyr_setclock ON)
            endif()
        elseif(NOT WIN32)
            set(kyr_setclock ON)
        endif()
    endif()
    unset(CMAKE_REQUIRED_LIBRARIES)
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
