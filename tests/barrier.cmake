kyr_add_test(NAME test_barrier SOURCES test_barrier.cpp LABELS composite)
kyr_add_test(NAME test_barrier_stress SOURCES test_barrier_stress.cpp LABELS composite stress)
# Construction failures of the barrier and the recursive lock under an
# interposed allocator.
kyr_add_test(NAME test_composite_heap SOURCES test_composite_heap.cpp HEAP LABELS composite heap)
