# The recursive lock against std::recursive_mutex, and the barrier against
# pthread_barrier_t and std::barrier; the latter needs C++20 in this program.
kyr_add_benchmark(bench_recursive_barrier)
set_target_properties(bench_recursive_barrier PROPERTIES CXX_STANDARD 20 CXX_STANDARD_REQUIRED ON)
