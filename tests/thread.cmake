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
# Callables, options and moves. Whether a name reaches the system, and how
# much of it, depends on the platform unit: Linux keeps 15 bytes, Windows 63;
# the portable one accepts names and does not apply them.
kyr_add_test(NAME test_thread_callable SOURCES test_thread_callable.cpp LABELS threads)
set(kyr_names_threads 0)
set(kyr_name_limit 15)
if(KYR_PORTABILITY_PLATFORM_RESOLVED STREQUAL "linux")
    set(kyr_names_threads 1)
elseif(KYR_PORTABILITY_PLATFORM_RESOLVED STREQUAL "windows")
    set(kyr_names_threads 1)
    set(kyr_name_limit 63)
endif()
target_compile_definitions(test_thread_callable PRIVATE
    KYR_TEST_PLATFORM_NAMES_THREADS=${kyr_names_threads} KYR_TEST_PLATFORM_NAME_LIMIT=${kyr_name_limit})
