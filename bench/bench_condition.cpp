// Short timed waits that nobody signals: how long a wait of a few
// microseconds to a few milliseconds really takes, for the condition's
// duration wait against the standard's std::condition_variable::wait_for
// (the reference) and a raw pthread_cond_timedwait on the monotonic clock.
// The time reported per item is the wall time of one wait that times out;
// a ratio near 1 means the library's wait ends as soon as the platform's.

#include <benchmark/benchmark.h>

#include <Port_ThrCondition.h>
#include <Port_ThrMutex.h>

#include <pthread.h>
#include <time.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "ratio_reporter.h"

namespace {

void StdWait(benchmark::State& state)
{
    const std::chrono::microseconds timeout(state.range(0));
    std::mutex mutex;
    std::condition_variable condition;
    std::unique_lock<std::mutex> hold(mutex);
    for (auto _ : state)
        benchmark::DoNotOptimize(condition.wait_for(hold, timeout));
    state.SetItemsProcessed(state.iterations());
}

void RawWait(benchmark::State& state)
{
    const long timeoutNs = static_cast<long>(state.range(0)) * 1000L;
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_t condition;
    pthread_cond_init(&condition, &attr);
    pthread_condattr_destroy(&attr);
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_mutex_lock(&mutex);
    for (auto _ : state) {
        timespec deadline;
        clock_gettime(CLOCK_MONOTONIC, &deadline);
        deadline.tv_nsec += timeoutNs % 1000000000L;
        deadline.tv_sec += timeoutNs / 1000000000L + deadline.tv_nsec / 1000000000L;
        deadline.tv_nsec %= 1000000000L;
        benchmark::DoNotOptimize(pthread_cond_timedwait(&condition, &mutex, &deadline));
    }
    pthread_mutex_unlock(&mutex);
    pthread_cond_destroy(&condition);
    state.SetItemsProcessed(state.iterations());
}

void KyrWait(benchmark::State& state)
{
    const std::chrono::microseconds timeout(state.range(0));
    Port_ThrMutex mutex;
    Port_ThrCondition condition(&mutex);
    mutex.lock();
    for (auto _ : state)
        benchmark::DoNotOptimize(condition.timedWait(timeout));
    mutex.unlock();
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

#define KYR_TIMED_WAIT_BENCHMARK(function, label) \
    BENCHMARK(function)->Name("timeout/" label)->Arg(10)->Arg(100)->Arg(1000)->UseRealTime()

KYR_TIMED_WAIT_BENCHMARK(StdWait, "std::condition_variable");
KYR_TIMED_WAIT_BENCHMARK(RawWait, "pthread");
KYR_TIMED_WAIT_BENCHMARK(KyrWait, "Port_ThrCondition");

int main(int argc, char** argv)
{
    return kyr_bench::RunWithRatios(argc, argv, "std::condition_variable");
}
