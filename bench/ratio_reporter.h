// Console output plus a closing table of ratios: each benchmark's time per
// item divided by the time per item of the same workload's reference
// contender. Benchmarks are named "<workload>/<contender>[/<args>]"; the
// reference is the contender named when the reporter is made.
#ifndef KYR_BENCH_RATIO_REPORTER_H
#define KYR_BENCH_RATIO_REPORTER_H

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace kyr_bench {

class RatioReporter : public benchmark::ConsoleReporter {
public:
    explicit RatioReporter(std::string reference) : mReference(std::move(reference)) {}

    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred || run.run_type != Run::RT_Iteration)
                continue;
            const auto items = run.counters.find("items_per_second");
            if (items == run.counters.end() || items->second.value <= 0)
                continue;
            std::string name = run.benchmark_name();
            mOrder.push_back(name);
            mNsPerItem[name] = 1e9 / items->second.value;
        }
    }

    void Finalize() override
    {
        ConsoleReporter::Finalize();
        std::printf("\n%-56s %12s %10s\n", "benchmark", "ns/item", "ratio");
        for (const std::string& name : mOrder) {
            const double ns = mNsPerItem[name];
            const std::string reference = ReferenceOf(name);
            const auto found = mNsPerItem.find(reference);
            if (found != mNsPerItem.end())
                std::printf("%-56s %12.2f %9.3fx  (vs %s)\n", name.c_str(), ns, ns / found->second,
                            mReference.c_str());
            else
                std::printf("%-56s %12.2f %10s\n", name.c_str(), ns, "-");
        }
        std::printf("ratio: time per item over the reference's; below 1 is faster than the reference.\n");
    }

private:
    // "<workload>/<contender>/<rest>" -> "<workload>/<reference>/<rest>"
    std::string ReferenceOf(const std::string& name) const
    {
        const auto first = name.find('/');
        if (first == std::string::npos)
            return std::string();
        const auto second = name.find('/', first + 1);
        return name.substr(0, first + 1) + mReference
               + (second == std::string::npos ? std::string() : name.substr(second));
    }

    std::string mReference;
    std::vector<std::string> mOrder;
    std::map<std::string, double> mNsPerItem;
};

// Runs the registered benchmarks with the ratio table.
inline int RunWithRatios(int argc, char** argv, const char* reference)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    RatioReporter reporter(reference);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}

}  // namespace kyr_bench

#endif  // KYR_BENCH_RATIO_REPORTER_H
