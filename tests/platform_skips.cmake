# The tests a platform cannot run, by name, each with its reason: the one
# list of them. On such a platform the test executables get a main() of
# their own (tests/support/skip_main.cpp) that reports each listed
# GoogleTest test as skipped, with its reason, instead of running it; a
# listed test that is no GoogleTest test (an example, a check of the build)
# is registered as a step that does the same. CTest counts them as skipped,
# and the test command prints every reason. docs/platforms.md lists them.
#
# An entry is "PATTERN|REASON": PATTERN is a test's name as CTest knows it
# (Suite.Name for a GoogleTest test, * and ? as wildcards), REASON a
# sentence without a semicolon.
#
# Included by the top-level CMakeLists.txt when tests are built, before the
# examples register theirs.

set(KYR_TEST_SKIPS "")

if(KYR_PORTABILITY_PLATFORM_RESOLVED STREQUAL "windows")
    set(kyr_heap "not on Windows: exhausts the heap by interposing the C library's allocator (heap_hooks.c), which an executable cannot do to the C run time's own DLL")
    set(kyr_raw_cancel "not on Windows: sends a native request (pthread_cancel) to a plain POSIX thread, for what the library promises such a request where the platform's cancellation unwinds, and winpthreads' native cancellation runs no C++ destructor (the same subjects are tested through Port_ThrThread there)")
    set(kyr_proc "not on Windows: measures the process through /proc/self (threads, mappings), which a Windows process does not have")
    set(kyr_stack "not on Windows: winpthreads cannot report a thread's stack size (it has no pthread_getattr_np)")
    list(APPEND KYR_TEST_SKIPS
        "MutexReserve.*|${kyr_heap}"
        "MutexReserveDeathTest.*|${kyr_heap}"
        "ConditionHeap.*|${kyr_heap}"
        "CompositeHeap.*|${kyr_heap}"
        "ReaderWriterLockHeap.*|${kyr_heap}"
        "ThreadHeap.*|${kyr_heap}"
        "ThreadKey.*|${kyr_heap}"
        "*NativeCancel.*|${kyr_raw_cancel}"
        "ThreadStress.UnjoinedShortLivedThreadsLeaveNoThreadsOrMemoryBehind|${kyr_proc}"
        "ThreadOptions.TheRunningThreadHasTheStackSizeAskedFor|${kyr_stack}"
        "ThreadData.EndOfThreadRoutineRunsOnceForANonNullValueOnly|known platform fault: winpthreads calls a key's end-of-thread routine with null for a thread that stored null (tests/platform/key_destructor_null.cpp)")
endif()

# kyr_split_skip(ENTRY PATTERN_OUT REASON_OUT): an entry's two parts.
macro(kyr_split_skip entry pattern_out reason_out)
    string(FIND "${entry}" "|" kyr_bar)
    string(SUBSTRING "${entry}" 0 ${kyr_bar} ${pattern_out})
    math(EXPR kyr_after "${kyr_bar} + 1")
    string(SUBSTRING "${entry}" ${kyr_after} -1 ${reason_out})
endmacro()

# kyr_test_skip_reason(NAME OUT): the reason the list gives for the test
# NAME, or an empty string.
function(kyr_test_skip_reason name out)
    set(reason "")
    foreach(entry IN LISTS KYR_TEST_SKIPS)
        kyr_split_skip("${entry}" pattern text)
        string(REPLACE "." "\\." regex "${pattern}")
        string(REPLACE "*" ".*" regex "${regex}")
        string(REPLACE "?" "." regex "${regex}")
        if(name MATCHES "^${regex}$")
            set(reason "${text}")
            break()
        endif()
    endforeach()
    set(${out} "${reason}" PARENT_SCOPE)
endfunction()

# kyr_add_plain_test(NAME <name> COMMAND <command...>): add_test(), or, for
# a test on the list, a step that reports it skipped with its reason.
function(kyr_add_plain_test)
    cmake_parse_arguments(ARG "" "NAME" "COMMAND" ${ARGN})
    kyr_test_skip_reason(${ARG_NAME} reason)
    if(reason STREQUAL "")
        add_test(NAME ${ARG_NAME} COMMAND ${ARG_COMMAND})
    else()
        add_test(NAME ${ARG_NAME}
            COMMAND ${CMAKE_COMMAND} -DNAME=${ARG_NAME} -DREASON=${reason}
                -P ${PROJECT_SOURCE_DIR}/tests/support/ReportSkipped.cmake)
        set_tests_properties(${ARG_NAME} PROPERTIES SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
    endif()
endfunction()

# The GoogleTest tests' part of the list, as the skip main() includes it.
set(KYR_TEST_SKIP_TABLE_DIR ${PROJECT_BINARY_DIR}/tests/platform_skips)
set(kyr_table "")
foreach(entry IN LISTS KYR_TEST_SKIPS)
    kyr_split_skip("${entry}" pattern text)
    string(REPLACE "\\" "\\\\" text "${text}")
    string(REPLACE "\"" "\\\"" text "${text}")
    string(APPEND kyr_table "    {\"${pattern}\", \"${text}\"},\n")
endforeach()
file(CONFIGURE OUTPUT ${KYR_TEST_SKIP_TABLE_DIR}/platform_skips.inc CONTENT "${kyr_table}" @ONLY)
