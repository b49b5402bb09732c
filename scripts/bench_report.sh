#!/usr/bin/env bash
# The benchmark report: builds the benchmarks (optimized), runs every one with
# its contenders interleaved and repeated, and draws PNG plots of throughput
# against thread count for each lock family, the library beside its peers,
# into docs/bench/ with a summary of ratios and the machine they ran on.
#
#   scripts/bench_report.sh [repetitions]      (default 5)
#   KYR_BENCH_CPUS=2-14 scripts/bench_report.sh   pin the runs to these CPUs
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

mkdir -p "$out" "$build/results"
for bench in bench_mutex bench_rwlock bench_recursive_barrier bench_thread; do
    echo "=== $bench"
    "${pin[@]}" "$build/bench/$bench" \
        --benchmark_repetitions="$repetitions" \
        --benchmark_enable_random_interleaving=true \
        --benchmark_out="$build/results/$bench.json" --benchmark_out_format=json \
        >"$build/results/$bench.txt"
done

python3 scripts/bench_plot.py "$build/results" "$out"
echo "=== report in $out/README.md"
