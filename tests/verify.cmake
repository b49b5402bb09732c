# The memory-model harnesses tied to the code: every atomic operation of src/
# and include/ is either followed by a harness of verify/relacy/ with the
# same operations and orders, or listed in verify/atomics with the reason
# none is needed (scripts/harness_check.py). A source check: it runs in the
# builds that run the tool checks, once per build tree.
if(NOT KYR_PORTABILITY_SANITIZE STREQUAL "" OR NOT KYR_PORTABILITY_TOOL_CHECKS)
    return()
endif()

find_program(KYR_CLANG_QUERY NAMES clang-query clang-query-14)
find_package(Python3 COMPONENTS Interpreter QUIET)
mark_as_advanced(KYR_CLANG_QUERY)
if(KYR_CLANG_QUERY AND Python3_Interpreter_FOUND)
    add_test(NAME verify_harness_tie
        COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/scripts/harness_check.py
            --clang-query ${KYR_CLANG_QUERY} --source-dir ${PROJECT_SOURCE_DIR})
    set_tests_properties(verify_harness_tie PROPERTIES TIMEOUT 120 LABELS "verify")
else()
    message(STATUS "clang-query or python3 missing: the harness tie check is not registered")
endif()
