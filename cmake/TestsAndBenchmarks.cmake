# Whether the test suite and the benchmarks are built. Each needs a library
# that a machine made only to build and install this one lacks, so by default
# each is built when that library is found, and the configure step says what
# it left out and why:
#
#   KYR_PORTABILITY_BUILD_TESTS       AUTO: when GoogleTest is found (or
#                                     KYR_PORTABILITY_GTEST_SOURCE_DIR names
#                                     its sources); ON: required, configuring
#                                     fails without it; OFF: never.
#   KYR_PORTABILITY_BUILD_BENCHMARKS  the same for Google Benchmark.
#
# Both default to AUTO at the top level and to OFF inside another project.
# The project's own presets and scripts set them ON, so that a missing
# dependency fails its test command instead of leaving tests out. After this
# file each of the two names holds ON or OFF, as a normal variable over the
# cache entry: whether the part is built.

if(KYR_PORTABILITY_TOP_LEVEL)
    set(kyr_part_default AUTO)
else()
    set(kyr_part_default OFF)
endif()
# A normal variable that an embedding project set before add_subdirectory
# stands, as it does for option(): no cache entry is made over it.
set(kyr_tests_doc "Build the test suite: AUTO (when GoogleTest is found), ON (GoogleTest required) or OFF")
set(kyr_benchmarks_doc "Build the benchmarks: AUTO (when Google Benchmark is found), ON (required) or OFF")
foreach(kyr_part TESTS BENCHMARKS)
    if(NOT DEFINED KYR_PORTABILITY_BUILD_${kyr_part} OR DEFINED CACHE{KYR_PORTABILITY_BUILD_${kyr_part}})
        string(TOLOWER ${kyr_part} kyr_doc)
        set(KYR_PORTABILITY_BUILD_${kyr_part} ${kyr_part_default} CACHE STRING "${kyr_${kyr_doc}_doc}")
        set_property(CACHE KYR_PORTABILITY_BUILD_${kyr_part} PROPERTY STRINGS AUTO ON OFF)
    endif()
endforeach()

# The requested mode of a part: AUTO, ON or OFF (any of CMake's true or
# false constants counts as ON or OFF).
function(kyr_part_mode option out)
    string(TOUPPER "${${option}}" mode)
    if(mode STREQUAL "AUTO")
        set(${out} AUTO PARENT_SCOPE)
    elseif(mode MATCHES "^(ON|YES|TRUE|Y|1)$")
        set(${out} ON PARENT_SCOPE)
    elseif(mode MATCHES "^(OFF|NO|FALSE|N|0|)$")
        set(${out} OFF PARENT_SCOPE)
    else()
        message(FATAL_ERROR "${option} must be AUTO, ON or OFF, not '${${option}}'")
    endif()
endfunction()

# kyr_resolve_part(<option> <mode> <part> <found> <dependency> <where to get it>):
# sets <option> to ON or OFF in the caller's scope and says what it decided.
macro(kyr_resolve_part option mode part found dependency hint)
    if(${mode} STREQUAL "OFF")
        set(${option} OFF)
        message(STATUS "KYR_Portability ${part}: not built (${option}=OFF)")
    elseif(${found})
        set(${option} ON)
        message(STATUS "KYR_Portability ${part}: built")
    elseif(${mode} STREQUAL "ON")
        message(FATAL_ERROR "${option} is ON, but ${dependency} was not found: install it (${hint}), "
            "or set ${option} to AUTO or OFF to build without the ${part}")
    else()
        set(${option} OFF)
        message(STATUS "KYR_Portability ${part}: not built, ${dependency} was not found (${hint}); "
            "${option}=ON makes it required")
    endif()
endmacro()

kyr_part_mode(KYR_PORTABILITY_BUILD_TESTS kyr_tests_mode)
set(kyr_gtest_found OFF)
if(NOT kyr_tests_mode STREQUAL "OFF")
    if(KYR_PORTABILITY_GTEST_SOURCE_DIR)
        if(EXISTS ${KYR_PORTABILITY_GTEST_SOURCE_DIR}/CMakeLists.txt)
            set(kyr_gtest_found ON)
        endif()
    else()
        find_package(GTest QUIET)
        if(GTest_FOUND OR GTEST_FOUND)
            set(kyr_gtest_found ON)
        endif()
    endif()
endif()
kyr_resolve_part(KYR_PORTABILITY_BUILD_TESTS kyr_tests_mode "tests" kyr_gtest_found "GoogleTest"
    "Debian: apt-get install libgtest-dev, or KYR_PORTABILITY_GTEST_SOURCE_DIR=<its sources>")

kyr_part_mode(KYR_PORTABILITY_BUILD_BENCHMARKS kyr_benchmarks_mode)
set(kyr_benchmark_found OFF)
if(NOT kyr_benchmarks_mode STREQUAL "OFF")
    find_package(benchmark QUIET)
    if(benchmark_FOUND)
        set(kyr_benchmark_found ON)
    endif()
endif()
kyr_resolve_part(KYR_PORTABILITY_BUILD_BENCHMARKS kyr_benchmarks_mode "benchmarks" kyr_benchmark_found
    "Google Benchmark" "Debian: apt-get install libbenchmark-dev")
