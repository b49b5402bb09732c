# The library alone, on a machine with a compiler, CMake and make only: the
# source tree configured with the defaults and with find_package unable to
# find GoogleTest and Google Benchmark must say that it leaves the tests and
# benchmarks out, build without them (warnings not errors) and install
# exactly the library's files. A build that asks for either part (ON, as the
# project's presets do) must instead fail, naming what is missing.
#
# cmake -DSOURCE_DIR=... -DWORK_DIR=... -DCXX=... -DGENERATOR=... -DVERSION=... -P RunLibraryOnly.cmake

cmake_minimum_required(VERSION 3.18)
include(${CMAKE_CURRENT_LIST_DIR}/../support/RunCommand.cmake)

file(REMOVE_RECURSE ${WORK_DIR})
set(build ${WORK_DIR}/build)
set(prefix ${WORK_DIR}/prefix)
set(without_dependencies -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON)

run(${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${build} -G ${GENERATOR} -DCMAKE_BUILD_TYPE=Release
    -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_INSTALL_PREFIX=${prefix} ${without_dependencies})
set(configured "${run_output}")
foreach(said
        "KYR_Portability tests: not built, GoogleTest was not found"
        "KYR_Portability benchmarks: not built, Google Benchmark was not found")
    string(FIND "${configured}" "${said}" at)
    expect("the configure step did not say \"${said}\":\n${configured}" at GREATER -1)
endforeach()
file(STRINGS ${build}/CMakeCache.txt werror REGEX "^KYR_PORTABILITY_WERROR:")
expect("warnings are errors in a user's build: ${werror}" werror STREQUAL "KYR_PORTABILITY_WERROR:BOOL=OFF")

run(${CMAKE_COMMAND} --build ${build})
foreach(left_out tests bench)
    expect("the library-only build generated ${build}/${left_out}" NOT EXISTS ${build}/${left_out})
endforeach()
expect("the examples were not built" EXISTS ${build}/examples/demo)

# Exactly the library, its headers, the CMake package and the pkg-config
# module: nothing of GoogleTest, the examples or the benchmarks.
run(${CMAKE_COMMAND} --install ${build})
file(GLOB_RECURSE installed RELATIVE ${prefix} ${prefix}/*)
file(GLOB headers RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/include/*.h)
set(wanted ${headers}
    lib/libKYR_Portability.so lib/libKYR_Portability.so.1 lib/libKYR_Portability.so.${VERSION}
    lib/cmake/KYR_Portability/KYR_PortabilityConfig.cmake
    lib/cmake/KYR_Portability/KYR_PortabilityConfigVersion.cmake
    lib/cmake/KYR_Portability/KYR_PortabilityTargets.cmake
    lib/cmake/KYR_Portability/KYR_PortabilityTargets-release.cmake
    lib/pkgconfig/KYR_Portability.pc)
list(SORT installed)
list(SORT wanted)
expect("installed:\n  ${installed}\ninstead of:\n  ${wanted}" installed STREQUAL wanted)

# Asked for, a missing dependency stops the configure step.
foreach(part "KYR_PORTABILITY_BUILD_TESTS|GoogleTest" "KYR_PORTABILITY_BUILD_BENCHMARKS|Google Benchmark")
    string(REPLACE "|" ";" part "${part}")
    list(GET part 0 option)
    list(GET part 1 dependency)
    execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR}/${option} -G ${GENERATOR}
            -DCMAKE_CXX_COMPILER=${CXX} ${without_dependencies} -D${option}=ON
        RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
    expect("${option}=ON without ${dependency} configured:\n${out}${err}" NOT status EQUAL 0)
    string(FIND "${err}" "${option} is ON, but ${dependency} was not found" at)
    expect("${option}=ON without ${dependency} failed without naming it:\n${err}" at GREATER -1)
endforeach()
message(STATUS "library only: configured, built and installed without GoogleTest and Google Benchmark")
