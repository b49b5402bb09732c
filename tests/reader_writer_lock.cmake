# The reader-writer lock: behaviour and statuses, construction failures under
# an interposed allocator, and a bounded randomized stress.
kyr_add_test(NAME test_reader_writer_lock SOURCES test_reader_writer_lock.cpp LABELS composite)
kyr_add_test(NAME test_reader_writer_lock_heap SOURCES test_reader_writer_lock_heap.cpp HEAP LABELS composite heap)
kyr_add_test(NAME test_reader_writer_lock_stress SOURCES test_reader_writer_lock_stress.cpp LABELS composite stress)
