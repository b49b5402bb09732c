# The thread object: lifecycle, unwinding, identifiers of started threads and
# native failures; construction under an interposed allocator; and churn of
# short-lived threads checked for leaks.
kyr_add_test(NAME test_thread SOURCES test_thread.cpp LABELS threads)
# Cancellation and exit through the library's interface alone, the same in
# every cancellation mode and on every platform.
kyr_add_test(NAME test_cancellation SOURCES test_cancellation.cpp LABELS threads)
# Identities as values, the native handle, objects without a thread.
kyr_add_test(NAME test_thread_identity SOURCES test_thread_identity.cpp LABELS threads)
kyr_add_test(NAME test_thread_heap SOURCES test_thread_heap.cpp HEAP LABELS threads heap)
kyr_add_test(NAME test_thread_stress SOURCES test_thread_stress.cpp LABELS threads stress)
kyr_add_test(NAME test_thread_key SOURCES test_thread_key.cpp HEAP LABELS threads heap)
# Callables, options and moves. Whether a name reaches the kernel depends on
# the platform unit: the portable one accepts names and does not apply them.
kyr_add_test(NAME test_thread_callable SOURCES test_thread_callable.cpp LABELS threads)
target_compile_definitions(test_thread_callable PRIVATE
    KYR_TEST_PLATFORM_NAMES_THREADS=$<BOOL:$<STREQUAL:${KYR_PORTABILITY_PLATFORM_RESOLVED},linux>>)
