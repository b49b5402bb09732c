#!/usr/bin/env bash
# The whole test suite, as CI runs it: the optimized build, the
# AddressSanitizer+UBSan+LeakSanitizer build and the ThreadSanitizer build,
# each with every test (stress, fault sweeps and package checks included);
# then valgrind's DRD over the core tests and the other compilers and word
# sizes. Installs what the machine lacks first.
#
#   scripts/test.sh            everything
#   KYR_PRESETS="release" scripts/test.sh    only the listed builds
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install_deps.sh

jobs=${KYR_JOBS:-$(nproc)}
presets=${KYR_PRESETS:-release asan tsan}
started=$(date +%s)
transcript=$(mktemp)
trap 'rm -f "$transcript"' EXIT

run_all() {
    set -e
    for preset in $presets; do
        echo "=== build and test: $preset"
        cmake --preset "$preset" >/dev/null
        cmake --build --preset "$preset" -j "$jobs"
        ctest --preset "$preset" -j "$jobs"
    done

    if [ "${KYR_SKIP_VALGRIND:-0}" != 1 ]; then
        echo "=== valgrind DRD over the core tests"
        bash scripts/valgrind.sh build/release
    fi

    if [ "${KYR_SKIP_PORTABILITY:-0}" != 1 ] && [ -f scripts/portability.sh ]; then
        echo "=== other compilers and word sizes"
        bash scripts/portability.sh
    fi

    echo "=== figures of this run"
    for preset in $presets; do
        log=build/$preset/Testing/Temporary/LastTest.log
        [ -f "$log" ] && grep -h '^KYR-FIGURES' "$log" | sed "s/^/$preset: /" || true
    done
    echo "=== all builds passed in $(( $(date +%s) - started )) s"
}

# errexit must stay on inside run_all: it is not called from an || list,
# where bash would ignore it for the whole function body.
set +e
run_all 2>&1 | tee "$transcript"
status=${PIPESTATUS[0]}
set -e

# One closing line over every CTest run of every build.
passed=0
failed=0
while read -r total failures; do
    passed=$((passed + total - failures))
    failed=$((failed + failures))
done < <(sed -n 's/.*tests passed, \([0-9]*\) tests\{0,1\} failed out of \([0-9]*\).*/\2 \1/p' "$transcript")
echo "$passed passed, $failed failed"
exit "$status"
