#!/usr/bin/env bash
# Soak: the stress and torture programs of a build, each scenario running for
# minutes instead of seconds. Prints every program's KYR-FIGURES lines.
#
#   scripts/soak.sh [build-dir] [seconds-per-scenario]
#   e.g. scripts/soak.sh build/tsan 300
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
seconds=${2:-120}
export KYR_STRESS_SECONDS=$seconds

if [ ! -d "$build/tests" ]; then
    echo "no test executables under $build: build it first (cmake --workflow --preset release)" >&2
    exit 2
fi

failed=0
for exe in "$build"/tests/test_*stress* "$build"/tests/test_torture; do
    [ -x "$exe" ] || continue
    echo "=== $(basename "$exe"), $seconds s per scenario"
    log=$exe.soak.log
    status=0
    "$exe" --gtest_brief=1 >"$log" 2>&1 || status=$?
    grep -E 'KYR-FIGURES|FAILED|Failure' "$log" || true
    if [ "$status" -ne 0 ]; then
        echo "FAILED: $exe (log: $log)"
        failed=1
    fi
done
exit $failed
