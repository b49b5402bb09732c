// Reader-writer locks on a tiny critical section: Port_ThrReaderWriterLock
// under both precedences against pthread_rwlock_t (the reference),
// std::shared_mutex and, where available, boost::shared_mutex.
//
// Workloads: "uncontended" (one thread, read lock+unlock), "read100" (every
// operation reads) and "read95" (one operation in twenty writes), on 1, 2, 4
// and 8 threads and on every core. The threaded workloads are timed by wall
// clock from a common start until the last thread ends.
//
// `bench_rwlock --loop=<pthread|kyr> N` runs N uncontended read lock+unlock
// pairs in kyr_rw_loop_<kind> alone, for counting instructions with
// callgrind (scripts/instruction_counts.sh runs them all).

#include <Port_ThrReaderWriterLock.h>

#include <pthread.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <shared_mutex>
#include <thread>
#include <vector>

#if KYR_BENCH_BOOST_SHARED_MUTEX
#include <boost/thread/shared_mutex.hpp>
#endif

#include "ratio_reporter.h"
#include "threaded_run.h"

namespace {

struct PthreadRwlock {
    pthread_rwlock_t mLock = PTHREAD_RWLOCK_INITIALIZER;
    ~PthreadRwlock() { pthread_rwlock_destroy(&mLock); }
    void readLock() { pthread_rwlock_rdlock(&mLock); }
    void readUnlock() { pthread_rwlock_unlock(&mLock); }
    void writeLock() { pthread_rwlock_wrlock(&mLock); }
    void writeUnlock() { pthread_rwlock_unlock(&mLock); }
};

struct StdSharedMutex {
    std::shared_mutex mLock;
    void readLock() { mLock.lock_shared(); }
    void readUnlock() { mLock.unlock_shared(); }
    void writeLock() { mLock.lock(); }
    void writeUnlock() { mLock.unlock(); }
};

#if KYR_BENCH_BOOST_SHARED_MUTEX
struct BoostSharedMutex {
    boost::shared_mutex mLock;
    void readLock() { mLock.lock_shared(); }
    void readUnlock() { mLock.unlock_shared(); }
    void writeLock() { mLock.lock(); }
    void writeUnlock() { mLock.unlock(); }
};
#endif

template <Port_ThrReaderWriterLock::Precedence P>
struct KyrLock {
    Port_ThrReaderWriterLock mLock{P};
    void readLock() { mLock.readLock(); }
    void readUnlock() { mLock.readUnlock(); }
    void writeLock() { mLock.writeLock(); }
    void writeUnlock() { mLock.writeUnlock(); }
};

using KyrWriter = KyrLock<Port_ThrReaderWriterLock::eWriterPrecedence>;
using KyrReader = KyrLock<Port_ThrReaderWriterLock::eReaderPrecedence>;

template <class L>
void Uncontended(benchmark::State& state)
{
    L lock;
    long value = 0;
    for (auto _ : state) {
        lock.readLock();
        benchmark::DoNotOptimize(value);
        lock.readUnlock();
    }
    state.SetItemsProcessed(state.iterations());
}

constexpr long kOpsPerThread = 40000;

// Every `writeEvery`-th operation of each thread writes (0: none does).
template <class L>
void Mixed(benchmark::State& state, long writeEvery)
{
    const int threads = static_cast<int>(state.range(0));
    L lock;
    long shared = 0;
    for (auto _ : state) {
        state.SetIterationTime(kyr_bench::TimeThreads(threads, [&](int t) {
            long seen = 0;
            for (long i = 0; i < kOpsPerThread; ++i) {
                if (writeEvery != 0 && (i + t) % writeEvery == 0) {
                    lock.writeLock();
                    ++shared;
                    lock.writeUnlock();
                } else {
                    lock.readLock();
                    seen += shared;
                    lock.readUnlock();
                }
            }
            benchmark::DoNotOptimize(seen);
        }));
    }
    benchmark::DoNotOptimize(shared);
    state.SetItemsProcessed(state.iterations() * threads * kOpsPerThread);
}

template <class L>
void Read100(benchmark::State& state)
{
    Mixed<L>(state, 0);
}

template <class L>
void Read95(benchmark::State& state)
{
    Mixed<L>(state, 20);
}

void ThreadCounts(benchmark::internal::Benchmark* b)
{
    std::vector<int> counts{1, 2, 4, 8};
    const int cores = static_cast<int>(std::thread::hardware_concurrency());
    if (cores > 0 && std::find(counts.begin(), counts.end(), cores) == counts.end())
        counts.push_back(cores);
    for (int n : counts)
        b->Arg(n);
    b->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(0.1);
}

#define KYR_RWLOCK_BENCHMARKS(Type, label)                                            \
    BENCHMARK_TEMPLATE(Uncontended, Type)->Name("uncontended/" label);                \
    BENCHMARK_TEMPLATE(Read100, Type)->Name("read100/" label)->Apply(ThreadCounts);   \
    BENCHMARK_TEMPLATE(Read95, Type)->Name("read95/" label)->Apply(ThreadCounts)

KYR_RWLOCK_BENCHMARKS(PthreadRwlock, "pthread_rwlock");
KYR_RWLOCK_BENCHMARKS(StdSharedMutex, "std::shared_mutex");
#if KYR_BENCH_BOOST_SHARED_MUTEX
KYR_RWLOCK_BENCHMARKS(BoostSharedMutex, "boost::shared_mutex");
#endif
KYR_RWLOCK_BENCHMARKS(KyrWriter, "Port_ThrRWLock(writer)");
KYR_RWLOCK_BENCHMARKS(KyrReader, "Port_ThrRWLock(reader)");

}  // namespace

// The loops that the instruction count measures; kept out of line so that
// callgrind can attribute exactly their cost.
extern "C" __attribute__((noinline)) void kyr_rw_loop_pthread(long n)
{
    PthreadRwlock lock;
    for (long i = 0; i < n; ++i) {
        lock.readLock();
        lock.readUnlock();
    }
}

extern "C" __attribute__((noinline)) void kyr_rw_loop_kyr(long n)
{
    KyrWriter lock;
    for (long i = 0; i < n; ++i) {
        lock.readLock();
        lock.readUnlock();
    }
}

int main(int argc, char** argv)
{
    if (argc == 3 && std::strncmp(argv[1], "--loop=", 7) == 0) {
        const long n = std::atol(argv[2]);
        const char* kind = argv[1] + 7;
        if (std::strcmp(kind, "pthread") == 0)
            kyr_rw_loop_pthread(n);
        else if (std::strcmp(kind, "kyr") == 0)
            kyr_rw_loop_kyr(n);
        else
            return 2;
        return 0;
    }
    return kyr_bench::RunWithRatios(argc, argv, "pthread_rwlock");
}
