# The Quick start's first command, `bash scripts/demo.sh`, in a fresh clone:
# it must build the library and the demo alone (no test, benchmark or other
# example) and end with the demo's expected output.
#
# cmake -DSOURCE_DIR=... -DWORK_DIR=... -DBASH=... -P RunDemoScript.cmake

cmake_minimum_required(VERSION 3.18)
include(${CMAKE_CURRENT_LIST_DIR}/../support/RunCommand.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/../support/FreshClone.cmake)

set(clone ${WORK_DIR}/KYR_Portability)
fresh_clone(${SOURCE_DIR} ${clone})
run(${CMAKE_COMMAND} -E env --unset=CMAKE_GENERATOR --unset=CMAKE_BUILD_TYPE ${BASH} scripts/demo.sh
    WORKING_DIRECTORY ${clone})
set(printed "${run_output}")

file(READ ${SOURCE_DIR}/examples/demo.expected expected)
string(LENGTH "${printed}" printed_length)
string(LENGTH "${expected}" expected_length)
set(tail "")
if(printed_length GREATER_EQUAL expected_length)
    math(EXPR from "${printed_length} - ${expected_length}")
    string(SUBSTRING "${printed}" ${from} -1 tail)
endif()
if(NOT tail STREQUAL expected)
    message(FATAL_ERROR "scripts/demo.sh did not end with the demo's output (examples/demo.expected):\n${printed}")
endif()

set(build ${clone}/build/demo)
foreach(left_out tests bench examples/first examples/workqueue)
    if(EXISTS ${build}/${left_out})
        message(FATAL_ERROR "scripts/demo.sh built more than the demo: ${build}/${left_out}")
    endif()
endforeach()
message(STATUS "scripts/demo.sh built the library and the demo alone and ran it")
