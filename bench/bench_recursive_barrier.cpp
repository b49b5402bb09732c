// Two families in one program.
//
// Recursive lock: Port_ThrRecursiveLock against std::recursive_mutex (the
// reference), taking the lock at depth 1 and at depth 3 around a tiny
// critical section, uncontended and with 2, 4 and 8 threads.
//
// Barrier: cycles of Port_ThrBarrier against pthread_barrier_t (the
// reference) and std::barrier, with 2, 4 and 8 participants.
//
// Multi-threaded figures are wall time from the common start until the last
// thread ends, for a fixed amount of work per thread. Each family prints its
// ratios to its own reference. With a --benchmark_filter, only the family the
// filter starts with is run.
//
// `bench_recursive_barrier --loop=<std|kyr><depth> N` runs N uncontended
// acquisitions at that depth in kyr_loop_<std|kyr> alone, for counting
// instructions:
//   valgrind --tool=callgrind --toggle-collect=kyr_loop_kyr
//       bench_recursive_barrier --loop=kyr1 100000

#include <Port_ThrBarrier.h>
#include <Port_ThrRecursiveLock.h>

#include <pthread.h>

#include <barrier>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "ratio_reporter.h"
#include "threaded_run.h"

namespace {

// ---- recursive lock --------------------------------------------------------

struct StdRecursive {
    std::recursive_mutex mMutex;
    void lock() { mMutex.lock(); }
    void unlock() { mMutex.unlock(); }
};

struct KyrRecursive {
    Port_ThrRecursiveLock mLock;
    void lock() { mLock.lock(); }
    void unlock() { mLock.unlock(); }
};

template <class L>
inline void Acquire(L& lock, int depth, long& counter)
{
    for (int d = 0; d < depth; ++d)
        lock.lock();
    benchmark::DoNotOptimize(++counter);
    for (int d = 0; d < depth; ++d)
        lock.unlock();
}

template <class L, int Depth>
void RecursiveUncontended(benchmark::State& state)
{
    L lock;
    long counter = 0;
    for (auto _ : state)
        Acquire(lock, Depth, counter);
    state.SetItemsProcessed(state.iterations());
}

constexpr long kAcquisitionsPerThread = 20000;

template <class L, int Depth>
void RecursiveContended(benchmark::State& state)
{
    const int threads = static_cast<int>(state.range(0));
    L lock;
    long counter = 0;
    for (auto _ : state) {
        state.SetIterationTime(kyr_bench::TimeThreads(threads, [&](int) {
            for (long i = 0; i < kAcquisitionsPerThread; ++i)
                Acquire(lock, Depth, counter);
        }));
    }
    benchmark::DoNotOptimize(counter);
    state.SetItemsProcessed(state.iterations() * threads * kAcquisitionsPerThread);
}

#define KYR_RECURSIVE_BENCHMARKS(Type, label, depth)                                                        \
    BENCHMARK_TEMPLATE(RecursiveUncontended, Type, depth)->Name("recursive_d" #depth "_uncontended/" label); \
    BENCHMARK_TEMPLATE(RecursiveContended, Type, depth)                                                     \
        ->Name("recursive_d" #depth "/" label)                                                              \
        ->Arg(2)->Arg(4)->Arg(8)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(0.5)

KYR_RECURSIVE_BENCHMARKS(StdRecursive, "std::recursive_mutex", 1);
KYR_RECURSIVE_BENCHMARKS(KyrRecursive, "Port_ThrRecursiveLock", 1);
KYR_RECURSIVE_BENCHMARKS(StdRecursive, "std::recursive_mutex", 3);
KYR_RECURSIVE_BENCHMARKS(KyrRecursive, "Port_ThrRecursiveLock", 3);

// ---- barrier ---------------------------------------------------------------

struct PthreadBarrier {
    pthread_barrier_t mBarrier;
    explicit PthreadBarrier(int count) { pthread_barrier_init(&mBarrier, nullptr, static_cast<unsigned>(count)); }
    ~PthreadBarrier() { pthread_barrier_destroy(&mBarrier); }
    void wait() { pthread_barrier_wait(&mBarrier); }
};

struct StdBarrier {
    std::barrier<> mBarrier;
    explicit StdBarrier(int count) : mBarrier(count) {}
    void wait() { mBarrier.arrive_and_wait(); }
};

struct KyrBarrier {
    Port_ThrBarrier mBarrier;
    explicit KyrBarrier(int count) : mBarrier(count) {}
    void wait() { mBarrier.wait(); }
};

constexpr long kCyclesPerRun = 5000;

template <class B>
void BarrierCycles(benchmark::State& state)
{
    const int threads = static_cast<int>(state.range(0));
    for (auto _ : state) {
        // A fresh barrier per run: every participant has left the last one.
        B barrier(threads);
        state.SetIterationTime(kyr_bench::TimeThreads(threads, [&](int) {
            for (long i = 0; i < kCyclesPerRun; ++i)
                barrier.wait();
        }));
    }
    state.SetItemsProcessed(state.iterations() * kCyclesPerRun);
}

#define KYR_BARRIER_BENCHMARK(Type, label)                                                                 \
    BENCHMARK_TEMPLATE(BarrierCycles, Type)->Name("barrier/" label)->Arg(2)->Arg(4)->Arg(8)->UseManualTime() \
        ->Unit(benchmark::kMillisecond)->MinTime(0.5)

KYR_BARRIER_BENCHMARK(PthreadBarrier, "pthread_barrier");
KYR_BARRIER_BENCHMARK(StdBarrier, "std::barrier");
KYR_BARRIER_BENCHMARK(KyrBarrier, "Port_ThrBarrier");

}  // namespace

// The loops that the instruction count measures; kept out of line so that
// callgrind can attribute exactly their cost.
extern "C" __attribute__((noinline)) void kyr_loop_std(long n, int depth)
{
    StdRecursive lock;
    long counter = 0;
    for (long i = 0; i < n; ++i)
        Acquire(lock, depth, counter);
    benchmark::DoNotOptimize(counter);
}

extern "C" __attribute__((noinline)) void kyr_loop_kyr(long n, int depth)
{
    KyrRecursive lock;
    long counter = 0;
    for (long i = 0; i < n; ++i)
        Acquire(lock, depth, counter);
    benchmark::DoNotOptimize(counter);
}

int main(int argc, char** argv)
{
    if (argc == 3 && std::strncmp(argv[1], "--loop=", 7) == 0) {
        const char* kind = argv[1] + 7;
        const long n = std::atol(argv[2]);
        const int depth = std::atoi(kind + 3);
        if (depth < 1)
            return 2;
        if (std::strncmp(kind, "std", 3) == 0)
            kyr_loop_std(n, depth);
        else if (std::strncmp(kind, "kyr", 3) == 0)
            kyr_loop_kyr(n, depth);
        else
            return 2;
        return 0;
    }

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    struct Family {
        const char* prefix;
        const char* reference;
    };
    const Family families[] = {{"recursive", "std::recursive_mutex"}, {"barrier", "pthread_barrier"}};
    const std::string filter = benchmark::GetBenchmarkFilter();
    const bool chosen = !filter.empty() && filter != "." && filter != "all";
    for (const Family& family : families) {
        if (chosen && filter.rfind(family.prefix, 0) != 0 && filter.rfind(std::string("^") + family.prefix, 0) != 0)
            continue;
        kyr_bench::RatioReporter reporter(family.reference);
        benchmark::RunSpecifiedBenchmarks(&reporter, chosen ? filter : std::string("^") + family.prefix);
    }
    benchmark::Shutdown();
    return 0;
}
