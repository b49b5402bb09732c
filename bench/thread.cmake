# Thread creation and thread-specific data against the native calls, the
# standard library (and Boost.Thread when it is installed).
kyr_add_benchmark(bench_thread)
if(Boost_THREAD_FOUND)
    target_link_libraries(bench_thread PRIVATE Boost::thread)
    target_compile_definitions(bench_thread PRIVATE KYR_BENCH_HAVE_BOOST_THREAD=1)
endif()
