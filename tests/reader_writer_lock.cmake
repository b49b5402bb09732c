# The reader-writer lock: behaviour and statuses, construction failures under
# an interposed allocator, a bounded randomized stress, and the lock under the
# standard's wrappers and its own guards.
kyr_add_test(NAME test_reader_writer_lock SOURCES test_reader_writer_lock.cpp LABELS composite)
kyr_add_test(NAME test_reader_writer_lock_heap SOURCES test_reader_writer_lock_heap.cpp HEAP LABELS composite heap)
kyr_add_test(NAME test_reader_writer_lock_stress SOURCES test_reader_writer_lock_stress.cpp LABELS composite stress)
kyr_add_test(NAME test_reader_writer_lock_std SOURCES test_reader_writer_lock_std.cpp LABELS composite)
