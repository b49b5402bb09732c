# Checks of the library as others build, link and ship it: exported names,
# ABI against the committed baseline, every public header on its own under
# each standard with both compilers, the Debian packages, the project as a
# subproject of another tree, and the lint configuration. They look at the
# build's products rather than at behaviour, so a sanitizer build, whose
# products differ only by instrumentation, does not repeat them.
if(NOT KYR_PORTABILITY_SANITIZE STREQUAL "")
    return()
endif()

# scripts/portability.sh turns this off in its libc++ and 32-bit builds:
# there only the exported names can differ, and those are still checked.
option(KYR_PORTABILITY_TOOL_CHECKS "Register the header, ABI, package, subproject and lint checks" ON)

set(kyr_portability_dir ${CMAKE_CURRENT_SOURCE_DIR}/portability)
file(GLOB kyr_public_headers ${PROJECT_SOURCE_DIR}/include/*.h)
file(GLOB kyr_internal_headers ${PROJECT_SOURCE_DIR}/src/*Imp.h)
list(SORT kyr_public_headers)
list(SORT kyr_internal_headers)

find_program(KYR_CLANGXX NAMES clang++ clang++-14)
find_program(KYR_GXX NAMES g++ g++-12)
find_package(Python3 COMPONENTS Interpreter QUIET)
mark_as_advanced(KYR_CLANGXX KYR_GXX)

# ---- exported names ---------------------------------------------------------
# The headers are parsed by clang for the target the library is built for, so
# the architecture, word size and standard library must match the build's:
# the size of std::size_t, for one, is part of a mangled operator new. The
# target is the compiler's own (a cross compiler's triplet), refined by the
# word-size and standard-library flags of the build.
if(KYR_CLANGXX AND Python3_Interpreter_FOUND AND CMAKE_NM)
    if(CMAKE_CXX_COMPILER_TARGET)
        set(kyr_symbol_target ${CMAKE_CXX_COMPILER_TARGET})
    else()
        execute_process(COMMAND ${CMAKE_CXX_COMPILER} -dumpmachine
            OUTPUT_VARIABLE kyr_symbol_target OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE kyr_dumpmachine_result)
        if(NOT kyr_dumpmachine_result EQUAL 0 OR kyr_symbol_target STREQUAL "")
            message(FATAL_ERROR "${CMAKE_CXX_COMPILER} -dumpmachine does not name its target")
        endif()
    endif()
    separate_arguments(kyr_cxx_flags UNIX_COMMAND "${CMAKE_CXX_FLAGS}")
    set(kyr_symbol_flags --flag=--target=${kyr_symbol_target})
    foreach(flag ${kyr_cxx_flags})
        if(flag MATCHES "^-m(32|64|x32)$" OR flag MATCHES "^-stdlib=")
            list(APPEND kyr_symbol_flags --flag=${flag})
        endif()
    endforeach()
    # clang finds a MinGW target's C headers, but not the C++ headers of the
    # cross compiler: it is given the compiler's own.
    if(MINGW)
        file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/kyr_empty.cpp "")
        execute_process(COMMAND ${CMAKE_CXX_COMPILER} -E -v ${CMAKE_CURRENT_BINARY_DIR}/kyr_empty.cpp
            OUTPUT_QUIET ERROR_VARIABLE kyr_search)
        string(REGEX MATCH "search starts here:\n(.*)End of search list" kyr_search "${kyr_search}")
        string(REPLACE "\n" ";" kyr_search "${CMAKE_MATCH_1}")
        list(APPEND kyr_symbol_flags --flag=-nostdinc++)
        foreach(dir ${kyr_search})
            string(STRIP "${dir}" dir)
            if(dir MATCHES "/c\\+\\+")
                list(APPEND kyr_symbol_flags --flag=-isystem${dir})
            endif()
        endforeach()
    endif()
    # A Windows DLL's exports are read from its export table.
    set(kyr_symbol_objdump "")
    if(CMAKE_OBJDUMP)
        set(kyr_symbol_objdump --objdump ${CMAKE_OBJDUMP})
    endif()
    add_test(NAME portability_exported_symbols
        COMMAND ${Python3_EXECUTABLE} ${kyr_portability_dir}/check_symbols.py
            --library $<TARGET_FILE:KYR_Portability> --clang ${KYR_CLANGXX} --nm ${CMAKE_NM} ${kyr_symbol_objdump}
            ${kyr_symbol_flags} ${kyr_public_headers} ${kyr_internal_headers})
    set_tests_properties(portability_exported_symbols PROPERTIES TIMEOUT 120 LABELS "portability")
else()
    message(STATUS "clang++, python3 or nm missing: the exported-symbol check is not registered")
endif()

if(NOT KYR_PORTABILITY_TOOL_CHECKS)
    return()
endif()

# ---- each public header on its own, C++11 to C++20, both compilers ---------
foreach(kyr_compiler gcc clang)
    if(kyr_compiler STREQUAL "gcc")
        set(kyr_cxx ${KYR_GXX})
    else()
        set(kyr_cxx ${KYR_CLANGXX})
    endif()
    if(kyr_cxx)
        add_test(NAME portability_headers_${kyr_compiler}
            COMMAND sh ${kyr_portability_dir}/check_headers.sh ${kyr_cxx} ${kyr_public_headers})
        set_tests_properties(portability_headers_${kyr_compiler} PROPERTIES TIMEOUT 300 LABELS "portability")
    else()
        message(STATUS "no ${kyr_compiler} C++ compiler: its header check is not registered")
    endif()
endforeach()

# ---- the idioms applications write, C++17 and C++20, libstdc++ and libc++ --
# The standard's lock wrappers and algorithms over the library's locks, error
# codes, duration and predicate waits, threads from lambdas: compiled with
# each compiler, and with clang++ over libc++ as well.
if(KYR_GXX OR KYR_CLANGXX)
    set(kyr_idiom_gxx "")
    set(kyr_idiom_clangxx "")
    if(KYR_GXX)
        set(kyr_idiom_gxx ${KYR_GXX})
    endif()
    if(KYR_CLANGXX)
        set(kyr_idiom_clangxx ${KYR_CLANGXX})
    endif()
    add_test(NAME portability_idioms
        COMMAND sh ${kyr_portability_dir}/check_idioms.sh ${PROJECT_SOURCE_DIR}/include
            "${kyr_idiom_gxx}" "${kyr_idiom_clangxx}")
    set_tests_properties(portability_idioms PROPERTIES TIMEOUT 300 LABELS "portability")
else()
    message(STATUS "no C++ compiler for the idiom check: it is not registered")
endif()

# ---- ABI against the committed baseline ------------------------------------
# The baseline is the ABI of a g++ build for x86-64 with libstdc++ and debug
# information; another compiler, word size or standard library has an ABI of
# its own, and without debug information there are no types to compare.
find_program(KYR_ABIDW abidw)
find_program(KYR_ABIDIFF abidiff)
mark_as_advanced(KYR_ABIDW KYR_ABIDIFF)
set(kyr_abi_baseline ${PROJECT_SOURCE_DIR}/abi/KYR_Portability.abi)
set(kyr_abi_reason "")
if(NOT KYR_ABIDW OR NOT KYR_ABIDIFF)
    set(kyr_abi_reason "abigail-tools are not installed")
elseif(NOT EXISTS ${kyr_abi_baseline})
    set(kyr_abi_reason "there is no baseline ${kyr_abi_baseline}")
elseif(NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU" OR NOT CMAKE_SIZEOF_VOID_P EQUAL 8
        OR NOT CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64)$" OR CMAKE_CXX_FLAGS MATCHES "-stdlib=|-m32")
    set(kyr_abi_reason "the baseline is of a 64-bit x86 g++ build with libstdc++")
elseif(NOT CMAKE_BUILD_TYPE MATCHES "^(RelWithDebInfo|Debug)$" AND NOT CMAKE_CXX_FLAGS MATCHES "(^| )-g")
    set(kyr_abi_reason "the build has no debug information")
elseif(KYR_PORTABILITY_CHECKED)
    set(kyr_abi_reason "the baseline is the release build's; a checked build's internal records are larger")
elseif(KYR_PORTABILITY_CANCELLATION_RESOLVED STREQUAL "library")
    set(kyr_abi_reason "the baseline is the native cancellation mode's; the library mode's start record is larger")
endif()
if(kyr_abi_reason STREQUAL "")
    add_test(NAME portability_abi
        COMMAND sh ${kyr_portability_dir}/check_abi.sh ${kyr_abi_baseline}
            $<TARGET_FILE:KYR_Portability> ${CMAKE_CURRENT_BINARY_DIR}/abi_work)
    set_tests_properties(portability_abi PROPERTIES TIMEOUT 300 LABELS "portability")
else()
    message(STATUS "ABI check not registered: ${kyr_abi_reason}")
endif()

# ---- the Debian packages, unpacked into a scratch root ---------------------
find_program(KYR_DPKG_DEB dpkg-deb)
mark_as_advanced(KYR_DPKG_DEB)
if(KYR_PORTABILITY_INSTALL AND KYR_DPKG_DEB AND EXISTS ${PROJECT_BINARY_DIR}/CPackConfig.cmake)
    add_test(NAME portability_debian_package
        COMMAND ${CMAKE_COMMAND}
            -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
            -DBUILD_DIR=${PROJECT_BINARY_DIR}
            -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/debian_package_work
            -DCXX=${CMAKE_CXX_COMPILER}
            -DGENERATOR=${CMAKE_GENERATOR}
            -DREADELF=${CMAKE_READELF}
            -DVERSION=${PROJECT_VERSION}
            -DSOVERSION=${PROJECT_VERSION_MAJOR}
            -P ${kyr_portability_dir}/RunDebianPackage.cmake)
    set_tests_properties(portability_debian_package PROPERTIES TIMEOUT 300 LABELS "package")
else()
    message(STATUS "Debian package check not registered (needs install rules, CPack and dpkg-deb)")
endif()

# ---- the project inside another CMake tree ---------------------------------
add_test(NAME portability_subproject
    COMMAND ${CMAKE_COMMAND}
        -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
        -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/subproject_work
        -DCXX=${CMAKE_CXX_COMPILER}
        -DGENERATOR=${CMAKE_GENERATOR}
        -P ${kyr_portability_dir}/RunSubproject.cmake)
set_tests_properties(portability_subproject PROPERTIES TIMEOUT 600 LABELS "package")

# ---- lint: clang-tidy and cppcheck with the committed configuration --------
find_program(KYR_CLANG_TIDY NAMES clang-tidy clang-tidy-14)
find_program(KYR_CPPCHECK cppcheck)
mark_as_advanced(KYR_CLANG_TIDY KYR_CPPCHECK)
if(KYR_CLANG_TIDY AND KYR_CPPCHECK AND EXISTS ${PROJECT_SOURCE_DIR}/scripts/lint.sh)
    add_test(NAME lint COMMAND sh ${PROJECT_SOURCE_DIR}/scripts/lint.sh)
    set_tests_properties(lint PROPERTIES TIMEOUT 600 LABELS "lint")
else()
    message(STATUS "clang-tidy or cppcheck missing: the lint test is not registered")
endif()

# ---- the library as a newcomer builds it ------------------------------------
# From the source tree or a fresh clone of it, with the tools a user has:
# the library alone where GoogleTest and Google Benchmark cannot be found,
# the Quick start's demo command, and the install and consumer recipes of
# the README and docs/building.md, run as written against a scratch HOME.
# Each builds the tree with its defaults, whatever this build's options, so
# they are registered once: in a native Linux build with the default
# platform unit, cancellation mode and no checked build.
find_program(KYR_MAKE NAMES make gmake)
find_program(KYR_BASH bash)
find_program(KYR_SH sh)
find_program(KYR_PKG_CONFIG NAMES pkg-config pkgconf)
find_program(KYR_LDD ldd)
mark_as_advanced(KYR_MAKE KYR_BASH KYR_SH KYR_PKG_CONFIG KYR_LDD)
if(NOT CMAKE_SYSTEM_NAME STREQUAL "Linux" OR CMAKE_CROSSCOMPILING OR NOT KYR_PORTABILITY_PLATFORM STREQUAL "auto"
        OR NOT KYR_PORTABILITY_CANCELLATION STREQUAL "auto" OR KYR_PORTABILITY_CHECKED)
    set(kyr_newcomer_builds OFF)
    message(STATUS "The newcomer's builds are not registered: they run in the default native build")
else()
    set(kyr_newcomer_builds ON)
endif()
if(kyr_newcomer_builds AND KYR_MAKE AND KYR_BASH)
    add_test(NAME portability_library_only
        COMMAND ${CMAKE_COMMAND}
            -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
            -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/library_only_work
            -DCXX=${CMAKE_CXX_COMPILER}
            "-DGENERATOR=Unix Makefiles"
            -DVERSION=${PROJECT_VERSION}
            -P ${kyr_portability_dir}/RunLibraryOnly.cmake)
    add_test(NAME portability_demo_script
        COMMAND ${CMAKE_COMMAND}
            -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
            -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/demo_script_work
            -DBASH=${KYR_BASH}
            -P ${kyr_portability_dir}/RunDemoScript.cmake)
    set_tests_properties(portability_library_only portability_demo_script PROPERTIES TIMEOUT 600 LABELS "package")
elseif(kyr_newcomer_builds)
    message(STATUS "make or bash missing: the library-only and demo-script checks are not registered")
endif()
if(kyr_newcomer_builds AND KYR_MAKE AND KYR_SH AND KYR_PKG_CONFIG AND KYR_LDD)
    add_test(NAME portability_recipes
        COMMAND ${CMAKE_COMMAND}
            -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
            -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/recipes_work
            -DCXX=${CMAKE_CXX_COMPILER}
            -DSH=${KYR_SH}
            -DPKG_CONFIG=${KYR_PKG_CONFIG}
            -DLDD=${KYR_LDD}
            -P ${kyr_portability_dir}/RunRecipes.cmake)
    set_tests_properties(portability_recipes PROPERTIES TIMEOUT 1200 LABELS "package")
elseif(kyr_newcomer_builds)
    message(STATUS "make, sh, pkg-config or ldd missing: the recipe check is not registered")
endif()
