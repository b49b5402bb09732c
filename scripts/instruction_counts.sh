#!/bin/sh
# Instructions per uncontended operation, counted by callgrind over the
# benchmark programs' --loop modes: each loop function is counted alone
# (--toggle-collect) for N iterations and the total divided by N. The counts
# do not move with the machine's load, unlike the benchmarks' times, so the
# pages quote them with the command that gives them:
#
#   scripts/instruction_counts.sh build/release        (the release preset)
#   scripts/instruction_counts.sh build/checked-bench  (a checked build:
#       cmake -S . -B build/checked-bench -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
#           -DKYR_PORTABILITY_CHECKED=ON -DKYR_PORTABILITY_BUILD_BENCHMARKS=ON)
#
# The build must have its benchmarks (KYR_PORTABILITY_BUILD_BENCHMARKS).
# Needs valgrind. N defaults to 1000000.
set -eu
build=${1:?usage: instruction_counts.sh BUILD_DIR [N]}
n=${2:-1000000}
bench=$build/bench
command -v valgrind >/dev/null || { echo "valgrind not found: apt-get install -y valgrind" >&2; exit 1; }
for program in bench_mutex bench_rwlock bench_recursive_barrier; do
    [ -x "$bench/$program" ] || { echo "$bench/$program is missing: build the benchmarks first" >&2; exit 1; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# count LABEL FUNCTION PROGRAM MODE: one row, the loop's instructions per
# iteration, rounded to the nearest whole instruction.
count() {
    valgrind --tool=callgrind --callgrind-out-file="$work/out" --toggle-collect="$2" \
        "$bench/$3" --loop="$4" "$n" >"$work/log" 2>&1 || { cat "$work/log" >&2; exit 1; }
    collected=$(sed -n 's/.*Collected : \([0-9]*\).*/\1/p' "$work/log")
    printf '| %s | %s |\n' "$1" "$(awk -v c="$collected" -v n="$n" 'BEGIN { printf "%.0f", c / n }')"
}

echo "| operation (uncontended, $build) | instructions |"
echo "|---|---|"
count "Port_ThrMutex lock+unlock" kyr_loop_kyr bench_mutex kyr
count "pthread_mutex_t lock+unlock" kyr_loop_raw bench_mutex raw
count "std::mutex lock+unlock" kyr_loop_std bench_mutex std
count "Port_ThrReaderWriterLock readLock+readUnlock (writer precedence)" kyr_rw_loop_kyr bench_rwlock kyr
count "pthread_rwlock_t rdlock+unlock" kyr_rw_loop_pthread bench_rwlock pthread
count "Port_ThrRecursiveLock lock+unlock, depth 1" kyr_loop_kyr bench_recursive_barrier kyr1
count "std::recursive_mutex lock+unlock, depth 1" kyr_loop_std bench_recursive_barrier std1
count "Port_ThrRecursiveLock lock+unlock, depth 3" kyr_loop_kyr bench_recursive_barrier kyr3
count "std::recursive_mutex lock+unlock, depth 3" kyr_loop_std bench_recursive_barrier std3
