# Thread identifiers: printing and comparing.
kyr_add_test(NAME test_thread_id SOURCES test_thread_id.cpp LABELS threads)
