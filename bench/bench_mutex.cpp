// Mutex lock+unlock: Port_ThrMutex against a raw pthread_mutex_t and
// std::mutex, uncontended and with 2, 4 and 8 threads on a tiny critical
// section. Ratios are to the raw pthread mutex.
//
// `bench_mutex --loop=<raw|std|kyr> N` runs N uncontended lock+unlock pairs
// in kyr_loop_<kind> alone, for counting instructions with callgrind
// (scripts/instruction_counts.sh runs them all).

#include <Port_ThrMutex.h>

#include <pthread.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "ratio_reporter.h"
#include "threaded_run.h"

namespace {

struct RawMutex {
    pthread_mutex_t mMutex = PTHREAD_MUTEX_INITIALIZER;
    ~RawMutex() { pthread_mutex_destroy(&mMutex); }
    void lock() { pthread_mutex_lock(&mMutex); }
    void unlock() { pthread_mutex_unlock(&mMutex); }
};

struct StdMutex {
    std::mutex mMutex;
    void lock() { mMutex.lock(); }
    void unlock() { mMutex.unlock(); }
};

struct KyrMutex {
    Port_ThrMutex mMutex;
    void lock() { mMutex.lock(); }
    void unlock() { mMutex.unlock(); }
};

// The mutex and the data it guards on cache lines of their own, for every
// contender alike: the library's record lives apart from its object, and a
// raw mutex sharing a line with the counter would measure the layout rather
// than the lock.
template <class M>
struct Guarded {
    alignas(64) M mutex;
    alignas(64) long counter = 0;
};

template <class M>
void Uncontended(benchmark::State& state)
{
    Guarded<M> g;
    for (auto _ : state) {
        g.mutex.lock();
        benchmark::DoNotOptimize(++g.counter);
        g.mutex.unlock();
    }
    state.SetItemsProcessed(state.iterations());
}

constexpr long kOpsPerThread = 200000;

template <class M>
void Contended(benchmark::State& state)
{
    const int threads = static_cast<int>(state.range(0));
    Guarded<M> g;
    for (auto _ : state) {
        state.SetIterationTime(kyr_bench::TimeThreads(threads, [&](int) {
            for (long i = 0; i < kOpsPerThread; ++i) {
                g.mutex.lock();
                ++g.counter;
                g.mutex.unlock();
            }
        }));
    }
    benchmark::DoNotOptimize(g.counter);
    state.SetItemsProcessed(state.iterations() * threads * kOpsPerThread);
}

// The same, with a little work of each thread's own between its critical
// sections, as real code has: the lock is then contended but not every
// release is immediately followed by the releaser's next acquisition.
__attribute__((noinline)) long LocalWork(long seed)
{
    for (int i = 0; i < 40; ++i)
        seed = seed * 6364136223846793005L + 1442695040888963407L;
    return seed;
}

template <class M>
void ContendedWithWork(benchmark::State& state)
{
    const int threads = static_cast<int>(state.range(0));
    Guarded<M> g;
    for (auto _ : state) {
        state.SetIterationTime(kyr_bench::TimeThreads(threads, [&](int t) {
            long local = t;
            for (long i = 0; i < kOpsPerThread; ++i) {
                g.mutex.lock();
                ++g.counter;
                g.mutex.unlock();
                local = LocalWork(local);
            }
            benchmark::DoNotOptimize(local);
        }));
    }
    benchmark::DoNotOptimize(g.counter);
    state.SetItemsProcessed(state.iterations() * threads * kOpsPerThread);
}

#define KYR_MUTEX_BENCHMARKS(Type, label)                                                                   \
    BENCHMARK_TEMPLATE(Uncontended, Type)->Name("uncontended/" label);                                     \
    BENCHMARK_TEMPLATE(Contended, Type)->Name("contended/" label)->Arg(2)->Arg(4)->Arg(8)->UseManualTime() \
        ->Unit(benchmark::kMillisecond)->MinTime(0.2);                                                     \
    BENCHMARK_TEMPLATE(ContendedWithWork, Type)                                                            \
        ->Name("contended+work/" label)                                                                    \
        ->Arg(2)                                                                                           \
        ->Arg(4)                                                                                           \
        ->Arg(8)                                                                                           \
        ->UseManualTime()                                                                                  \
        ->Unit(benchmark::kMillisecond)                                                                    \
        ->MinTime(0.2)

KYR_MUTEX_BENCHMARKS(RawMutex, "pthread");
KYR_MUTEX_BENCHMARKS(StdMutex, "std::mutex");
KYR_MUTEX_BENCHMARKS(KyrMutex, "Port_ThrMutex");

}  // namespace

// The loops that the instruction count measures; kept out of line so that
// callgrind can attribute exactly their cost.
extern "C" __attribute__((noinline)) void kyr_loop_raw(long n)
{
    RawMutex mutex;
    for (long i = 0; i < n; ++i) {
        mutex.lock();
        mutex.unlock();
    }
}

extern "C" __attribute__((noinline)) void kyr_loop_std(long n)
{
    StdMutex mutex;
    for (long i = 0; i < n; ++i) {
        mutex.lock();
        mutex.unlock();
    }
}

extern "C" __attribute__((noinline)) void kyr_loop_kyr(long n)
{
    KyrMutex mutex;
    for (long i = 0; i < n; ++i) {
        mutex.lock();
        mutex.unlock();
    }
}

int main(int argc, char** argv)
{
    if (argc == 3 && std::strncmp(argv[1], "--loop=", 7) == 0) {
        const long n = std::atol(argv[2]);
        const char* kind = argv[1] + 7;
        if (std::strcmp(kind, "raw") == 0)
            kyr_loop_raw(n);
        else if (std::strcmp(kind, "std") == 0)
            kyr_loop_std(n);
        else if (std::strcmp(kind, "kyr") == 0)
            kyr_loop_kyr(n);
        else
            return 2;
        return 0;
    }
    return kyr_bench::RunWithRatios(argc, argv, "pthread");
}
