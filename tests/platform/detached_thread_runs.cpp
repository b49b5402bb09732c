// Does every thread detached right after its creation run? Plain POSIX
// threads and C++, without the library.
//
// Each round creates a thread that counts itself in, busies the creator
// for a moment and detaches the thread, at most 16 of them in flight, while
// four more threads keep the processors busy. pthread_create has returned
// 0, so every one of them must run its start routine, detached or not.
//
// The fault this shows: now and then one of them never runs at all, and is
// gone. Seen on Windows with winpthreads under Wine, a few in some
// thousand. The start routine is short, so the detach often comes after it
// has returned, while the thread is still exiting: winpthreads then puts
// the thread's record up for reuse at once, the next thread created gets
// it, and the exiting thread's end-of-thread hook, which still holds it,
// takes it for its own: it runs the keys' destructors on the new thread's
// values, marks the new thread ended and, once that one is detached too,
// puts the record up for reuse again (cleared, start routine and all)
// before the new thread has run. Joined threads are never lost: the join
// waits until the thread has exited.
//
//   detached_thread_runs [ROUNDS]      (default 2048)
//
// Prints one line; exits 0 when every thread ran, 1 when one did not, 2
// when the test itself could not run.

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

std::atomic<long> gRan{0};
std::atomic<bool> gDone{false};

void* CountIn(void*)
{
    gRan.fetch_add(1);
    return nullptr;
}

void* Spin(void*)
{
    while (!gDone.load())
        ;
    return nullptr;
}

}  // namespace

int main(int argc, char** argv)
{
    const long rounds = argc > 1 ? std::atol(argv[1]) : 2048;
    std::vector<pthread_t> spinners(2);
    for (pthread_t& spinner : spinners) {
        if (pthread_create(&spinner, nullptr, Spin, nullptr) != 0) {
            std::printf("detached_thread_runs: cannot start a thread\n");
            return 2;
        }
    }
    for (long round = 0; round < rounds; ++round) {
        pthread_t thread;
        if (pthread_create(&thread, nullptr, CountIn, nullptr) != 0) {
            std::printf("detached_thread_runs: cannot start a thread\n");
            return 2;
        }
        for (volatile int k = 0; k < 2000; ++k) {
        }
        pthread_detach(thread);
        // A thread that never runs stays in flight for good: the bound
        // keeps the creator from waiting for it.
        const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (round + 1 - gRan.load() >= 16 && std::chrono::steady_clock::now() < bound)
            sched_yield();
    }
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (gRan.load() < rounds && std::chrono::steady_clock::now() < bound)
        sched_yield();
    gDone.store(true);
    for (pthread_t spinner : spinners)
        pthread_join(spinner, nullptr);
    const long lost = rounds - gRan.load();
    if (lost > 0) {
        std::printf(
            "detached_thread_runs: FAULT: %ld of %ld threads detached right after their creation never ran\n", lost,
            rounds);
        return 1;
    }
    std::printf("detached_thread_runs: no fault: %ld threads detached right after their creation all ran\n", rounds);
    return 0;
}
