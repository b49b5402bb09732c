# The thread object: lifecycle, unwinding, identifiers of started threads and
# native failures; construction under an interposed allocator; and churn of
# short-lived threads checked for leaks.
kyr_add_test(NAME test_thread SOURCES test_thread.cpp LABELS threads)
kyr_add_test(NAME test_thread_heap SOURCES test_thread_heap.cpp HEAP LABELS threads heap)
kyr_add_test(NAME test_thread_stress SOURCES test_thread_stress.cpp LABELS threads stress)
kyr_add_test(NAME test_thread_key SOURCES test_thread_key.cpp HEAP LABELS threads heap)
