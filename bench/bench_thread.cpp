// Thread creation and thread-specific data.
//
// create_join: start a thread running an empty function and join it, by
// wall time (the new thread's work is not the creator's CPU time).
// Port_ThrThread against pthread_create/pthread_join and std::thread, the
// reference (and Boost.Thread when it was found).
//
// tsd_get, tsd_set: one read or one store of the calling thread's value.
// Port_ThrThreadDataHelper against pthread_getspecific/pthread_setspecific,
// the reference, and a thread_local variable, which the compiler reaches
// without any call and so marks the floor.
//
// Each workload runs several repetitions, interleaved; the closing table
// divides the median time per item by the median of the workload's
// reference.

#include <Port_ThrThread.h>
#include <Port_ThrThreadDataHelper.h>

#include <benchmark/benchmark.h>
#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#ifdef KYR_BENCH_HAVE_BOOST_THREAD
#include <boost/thread/thread.hpp>
#endif

namespace {

void* Empty(void*)
{
    return nullptr;
}

// ---- create_join -------------------------------------------------------------

void CreateJoinStd(benchmark::State& state)
{
    for (auto _ : state) {
        std::thread thread([] {});
        thread.join();
    }
    state.SetItemsProcessed(state.iterations());
}

void CreateJoinPthread(benchmark::State& state)
{
    for (auto _ : state) {
        pthread_t thread;
        if (pthread_create(&thread, nullptr, Empty, nullptr) != 0) {
            state.SkipWithError("pthread_create failed");
            break;
        }
        pthread_join(thread, nullptr);
    }
    state.SetItemsProcessed(state.iterations());
}

void CreateJoinKyr(benchmark::State& state)
{
    for (auto _ : state) {
        Port_ThrThread thread(Empty, nullptr);
        thread.join();
    }
    state.SetItemsProcessed(state.iterations());
}

#ifdef KYR_BENCH_HAVE_BOOST_THREAD
void CreateJoinBoost(benchmark::State& state)
{
    for (auto _ : state) {
        boost::thread thread([] {});
        thread.join();
    }
    state.SetItemsProcessed(state.iterations());
}
#endif

// ---- tsd_get / tsd_set ---------------------------------------------------------

int gValues[2];

struct PthreadSlot {
    pthread_key_t mKey;
    PthreadSlot() { pthread_key_create(&mKey, nullptr); }
    ~PthreadSlot() { pthread_key_delete(mKey); }
    void* get() { return pthread_getspecific(mKey); }
    void set(const void* value) { pthread_setspecific(mKey, value); }
};

struct KyrSlot {
    Port_ThrThreadDataHelper mSlot;
    void* get() { return mSlot.getData(); }
    void set(const void* value) { mSlot.setData(value); }
};

thread_local const void* tValue;

struct ThreadLocalSlot {
    void* get()
    {
        benchmark::ClobberMemory();  // reload each time, as a call would
        return const_cast<void*>(tValue);
    }
    void set(const void* value)
    {
        tValue = value;
        benchmark::ClobberMemory();
    }
};

template <class Slot>
void TsdGet(benchmark::State& state)
{
    Slot slot;
    slot.set(&gValues[0]);
    for (auto _ : state)
        benchmark::DoNotOptimize(slot.get());
    state.SetItemsProcessed(state.iterations());
}

template <class Slot>
void TsdSet(benchmark::State& state)
{
    Slot slot;
    unsigned i = 0;
    for (auto _ : state)
        slot.set(&gValues[++i & 1]);
    benchmark::DoNotOptimize(slot.get());
    state.SetItemsProcessed(state.iterations());
}

constexpr int kRepetitions = 5;

BENCHMARK(CreateJoinStd)->Name("create_join/std")->UseRealTime()->Repetitions(kRepetitions);
BENCHMARK(CreateJoinPthread)->Name("create_join/pthread")->UseRealTime()->Repetitions(kRepetitions);
BENCHMARK(CreateJoinKyr)->Name("create_join/kyr")->UseRealTime()->Repetitions(kRepetitions);
#ifdef KYR_BENCH_HAVE_BOOST_THREAD
BENCHMARK(CreateJoinBoost)->Name("create_join/boost")->UseRealTime()->Repetitions(kRepetitions);
#endif

BENCHMARK_TEMPLATE(TsdGet, PthreadSlot)->Name("tsd_get/pthread")->Repetitions(kRepetitions);
BENCHMARK_TEMPLATE(TsdGet, KyrSlot)->Name("tsd_get/kyr")->Repetitions(kRepetitions);
BENCHMARK_TEMPLATE(TsdGet, ThreadLocalSlot)->Name("tsd_get/thread_local")->Repetitions(kRepetitions);
BENCHMARK_TEMPLATE(TsdSet, PthreadSlot)->Name("tsd_set/pthread")->Repetitions(kRepetitions);
BENCHMARK_TEMPLATE(TsdSet, KyrSlot)->Name("tsd_set/kyr")->Repetitions(kRepetitions);
BENCHMARK_TEMPLATE(TsdSet, ThreadLocalSlot)->Name("tsd_set/thread_local")->Repetitions(kRepetitions);

// Console output, then each contender's median time per item over its
// workload's reference. Names are "<workload>/<contender>".
class Ratios : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred || run.run_type != Run::RT_Aggregate || run.aggregate_name != "median")
                continue;
            const auto items = run.counters.find("items_per_second");
            if (items == run.counters.end() || items->second.value <= 0)
                continue;
            const std::string name = run.run_name.function_name;
            mOrder.push_back(name);
            mNsPerItem[name] = 1e9 / items->second.value;
        }
    }

    void Finalize() override
    {
        ConsoleReporter::Finalize();
        static const std::map<std::string, std::string> kReference = {
            {"create_join", "std"}, {"tsd_get", "pthread"}, {"tsd_set", "pthread"}};
        std::printf("\n%-28s %14s %10s\n", "median of repetitions", "ns/item", "ratio");
        std::sort(mOrder.begin(), mOrder.end());  // interleaving shuffled them
        for (const std::string& name : mOrder) {
            const std::string workload = name.substr(0, name.find('/'));
            const auto reference = kReference.find(workload);
            const auto base = reference == kReference.end() ? mNsPerItem.end()
                                                            : mNsPerItem.find(workload + "/" + reference->second);
            if (base == mNsPerItem.end()) {
                std::printf("%-28s %14.2f %10s\n", name.c_str(), mNsPerItem[name], "-");
                continue;
            }
            std::printf("%-28s %14.2f %9.3fx  (vs %s)\n", name.c_str(), mNsPerItem[name],
                        mNsPerItem[name] / base->second, reference->second.c_str());
        }
        std::printf("ratio: time per item over the reference's; below 1 is faster.\n");
    }

private:
    std::vector<std::string> mOrder;
    std::map<std::string, double> mNsPerItem;
};

}  // namespace

// Repetitions run interleaved in random order unless the command line says
// otherwise: creation takes tens of microseconds, and load that drifts over
// the run would otherwise land on whichever contender ran at the time.
int main(int argc, char** argv)
{
    std::vector<char*> args(argv, argv + argc);
    static char interleave[] = "--benchmark_enable_random_interleaving=true";
    args.insert(args.begin() + 1, interleave);
    argc = static_cast<int>(args.size());
    argv = args.data();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    Ratios reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
