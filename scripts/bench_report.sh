#!/usr/bin/env bash
# The benchmark report: builds the benchmarks (optimized), runs every one with
# its contenders interleaved and repeated, and draws PNG plots of throughput
# against thread count for each lock family, the library beside its peers,
# into docs/bench/ with a summary of ratios and the machine they ran on.
#
#   scripts/bench_report.sh [repetitions]      (default 5)
#   KYR_BENCH_CPUS=2-14 scripts/bench_report.sh   pin the runs to these CPUs
#   KYR_BENCH_ONLY="bench_mutex" scripts/bench_report.sh   rerun only these
#     (bench_mutex bench_rwlock bench_recursive_barrier_recursive
#      bench_recursive_barrier_barrier bench_thread); the others' last results
#     are kept for the report
set -euo pipefail
cd "$(dirname "$0")/.."
repetitions=${1:-5}
out=docs/bench
build=build/bench-report

bash scripts/install_deps.sh
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DKYR_PORTABILITY_BUILD_TESTS=OFF -DKYR_PORTABILITY_BUILD_EXAMPLES=OFF >/dev/null
cmake --build "$build" --target bench_mutex bench_rwlock bench_recursive_barrier bench_thread

pin=()
if [ -n "${KYR_BENCH_CPUS:-}" ]; then
    pin=(taskset -c "$KYR_BENCH_CPUS")
fi

# One run per family: a program that holds two families runs each with its
# own reference, so each gets its own results file.
runs="bench_mutex: bench_rwlock: bench_recursive_barrier:^recursive bench_recursive_barrier:^barrier bench_thread:"
only=${KYR_BENCH_ONLY:-}
mkdir -p "$out" "$build/results"
for run in $runs; do
    bench=${run%%:*}
    filter=${run#*:}
    name=$bench${filter:+_${filter#^}}
    case " $only " in "  " | *" $name "*) ;; *) continue ;; esac
    echo "=== $name"
    "${pin[@]}" "$build/bench/$bench" ${filter:+--benchmark_filter="$filter"} \
        --benchmark_repetitions="$repetitions" \
        --benchmark_enable_random_interleaving=true \
        --benchmark_out="$build/results/$name.json" --benchmark_out_format=json \
        >"$build/results/$name.txt"
done

python3 scripts/bench_plot.py "$build/results" "$out"
echo "=== report in $out/README.md"
