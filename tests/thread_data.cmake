# The thread-specific data slot: isolation, the end-of-thread routine and
# native failures.
kyr_add_test(NAME test_thread_data SOURCES test_thread_data.cpp LABELS threads)
