// Multi-threaded workloads timed by wall clock from a common start until the
// last thread ends. Threads are started before the clock, meet at a gate,
// and the iteration's time is set manually (use UseManualTime()). Per-thread
// CPU time would show a false speed-up when one thread runs while the others
// wait.
#ifndef KYR_BENCH_THREADED_RUN_H
#define KYR_BENCH_THREADED_RUN_H

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace kyr_bench {

// Runs body(threadIndex) on `threads` threads once, returns the wall time in
// seconds from the gate's opening until the last thread finished.
template <class Body>
double TimeThreads(int threads, Body body)
{
    std::atomic<int> ready{0};
    std::atomic<bool> open{false};
    std::vector<std::thread> pool;
    pool.reserve(threads);
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            ready.fetch_add(1);
            while (!open.load(std::memory_order_acquire))
                std::this_thread::yield();
            body(t);
        });
    }
    while (ready.load() != threads)
        std::this_thread::yield();
    const auto start = std::chrono::steady_clock::now();
    open.store(true, std::memory_order_release);
    for (std::thread& t : pool)
        t.join();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace kyr_bench

#endif  // KYR_BENCH_THREADED_RUN_H
