# Reader-writer lock against pthread_rwlock_t (the reference), std::shared_mutex
# and, where Boost.Thread is installed (Debian: libboost-thread-dev),
# boost::shared_mutex.
kyr_add_benchmark(bench_rwlock)
if(Boost_FOUND AND TARGET Boost::thread)
    target_link_libraries(bench_rwlock PRIVATE Boost::thread)
    target_compile_definitions(bench_rwlock PRIVATE KYR_BENCH_BOOST_SHARED_MUTEX=1)
endif()
