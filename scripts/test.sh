#!/usr/bin/env bash
# The whole test suite, as CI runs it. Installs what the machine lacks
# first, then, each build from its preset or script:
#
#   release, asan, tsan   the optimized build and the two sanitizer builds,
#                         every test (stress, fault sweeps, package checks)
#   posix                 the portable POSIX platform unit with the timed-wait
#                         fallback forced (tests of the Linux thread number
#                         left out)
#   checked               the caller-error checks compiled in
#   cancel, cancel-asan, cancel-tsan
#                         the whole suite again over the cancellation the
#                         library runs itself (the Windows mode), optimized
#                         and under both sanitizers
#   valgrind DRD          over the core tests of the release build
#   libcxx, m32           clang++ with libc++, and a 32-bit x86 library
#                         (scripts/portability.sh)
#   aarch64, armhf, riscv64, s390x
#                         cross-built and run under qemu-user
#                         (scripts/cross.sh)
#   windows               Windows x86-64, cross-built with mingw-w64 and run
#                         under Wine (scripts/windows.sh); the tests Windows
#                         cannot run are skipped by name, with their reasons
#   models                the protocol models (scripts/model_check.sh)
#   relacy                the lock-free protocols under the C++ memory model
#                         (scripts/relacy_check.sh)
#
# Every build runs even when an earlier one failed; the script fails when
# any did. Its last line counts the tests of all of them:
# "N passed, M failed", with ", K skipped" when tests reported a known
# platform fault. Each build's own count is printed before it.
#
#   scripts/test.sh                                   everything
#   KYR_PRESETS="release" scripts/test.sh             only the listed presets
#   KYR_SKIP_VALGRIND=1, KYR_SKIP_PORTABILITY=1,
#   KYR_SKIP_CROSS=1, KYR_SKIP_WINDOWS=1              leave a part out (for a
#                                                     developer; CI runs all)
#
# The models and the memory-model checks always run: a missing
# scripts/model_check.sh or scripts/relacy_check.sh is a failure.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install_deps.sh

jobs=${KYR_JOBS:-$(nproc)}
presets=${KYR_PRESETS:-release asan tsan posix checked cancel cancel-asan cancel-tsan}
started=$(date +%s)
transcript=$(mktemp)
trap 'rm -f "$transcript"' EXIT

# Runs one part; its failure is remembered and the next part runs. The
# part runs in a subshell outside any || or if, where errexit holds in it.
failures=""
part() {
    local name=$1 rc since
    shift
    since=$(date +%s)
    set +e
    (
        set -e
        "$@"
    )
    rc=$?
    set -e
    echo "--- $name: $((rc == 0 ? 0 : 1)) failure(s), $(($(date +%s) - since)) s"
    if [ "$rc" -ne 0 ]; then
        failures="$failures $name"
    fi
}

preset_build() {
    local preset=$1
    echo "=== build and test: $preset"
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset" -j "$jobs"
    local rc=0
    ctest --preset "$preset" -j "$jobs" || rc=$?
    skip_reasons "build/$preset/Testing/Temporary/LastTest.log" "$preset"
    return "$rc"
}

# Prints why each skipped test of a CTest log skipped itself (the line after
# GoogleTest's "Skipped"), so that no skip goes unexplained.
skip_reasons() {
    [ -f "$1" ] || return 0
    grep -h -A1 ': Skipped$' "$1" | grep -v -e ': Skipped$' -e '^--$' | sort -u | sed "s/^/skipped in $2: /" || true
}

models() {
    echo "=== protocol models"
    if [ ! -f scripts/model_check.sh ]; then
        echo "models: scripts/model_check.sh is missing"
        echo "models: 0 passed, 1 failed"
        return 1
    fi
    bash scripts/model_check.sh
}

relacy() {
    echo "=== memory-model checks"
    if [ ! -f scripts/relacy_check.sh ]; then
        echo "relacy: scripts/relacy_check.sh is missing"
        echo "relacy: 0 passed, 1 failed"
        return 1
    fi
    bash scripts/relacy_check.sh
}

run_all() {
    for preset in $presets; do
        part "$preset" preset_build "$preset"
    done

    if [ "${KYR_SKIP_VALGRIND:-0}" != 1 ]; then
        part valgrind bash -c 'echo "=== valgrind DRD over the core tests"; bash scripts/valgrind.sh build/release'
    fi
    if [ "${KYR_SKIP_PORTABILITY:-0}" != 1 ]; then
        part portability bash -c 'echo "=== other compilers and word sizes"; bash scripts/portability.sh'
    fi
    if [ "${KYR_SKIP_CROSS:-0}" != 1 ]; then
        part cross bash scripts/cross.sh
    fi
    if [ "${KYR_SKIP_WINDOWS:-0}" != 1 ]; then
        part windows bash scripts/windows.sh
    fi
    part models models
    part relacy relacy

    echo "=== figures of this run"
    for preset in $presets; do
        log=build/$preset/Testing/Temporary/LastTest.log
        [ -f "$log" ] && grep -h '^KYR-FIGURES' "$log" | sed "s/^/$preset: /" || true
    done
    for arch in aarch64 armhf riscv64 s390x; do
        log=build/cross/$arch/Testing/Temporary/LastTest.log
        [ -f "$log" ] && grep -h '^KYR-FIGURES' "$log" | sed "s/^/$arch: /" || true
    done
    log=build/windows/Testing/Temporary/LastTest.log
    [ -f "$log" ] && grep -h '^KYR-FIGURES' "$log" | sed "s/^/windows: /" || true
    if [ -n "$failures" ]; then
        echo "=== failed:$failures ($(($(date +%s) - started)) s)"
        return 1
    fi
    echo "=== all builds passed in $(($(date +%s) - started)) s"
}

set +e
run_all 2>&1 | tee "$transcript"
status=${PIPESTATUS[0]}
set -e

# The counts of every CTest run, of the models and of the memory-model
# checks, each under the build whose header came last before it. CTest
# counts a skipped test among the passed ones ("x% tests passed"); here it
# is counted as skipped only. Each
# executable run under valgrind counts as one test, an emulated build that
# did not build as one failure, and so does any part that failed without a
# failed test of its own, so that the closing line never says 0 failed for
# a run that failed.
awk '
function flush() {
    if (run == "") return
    line = sprintf("counts %s: %d passed, %d failed", run, total - failed - skipped, failed)
    if (skipped > 0) line = line sprintf(", %d skipped", skipped)
    print line
    P += total - failed - skipped; F += failed; S += skipped
    run = ""
}
/^=== build and test: /     { build = $5 }
/^=== portability build: /  { build = $4 }
/^=== cross build: /        { build = $4 }
/^=== windows build: /      { build = "windows" }
/^=== protocol models/      { build = "models" }
/^=== memory-model checks/  { build = "relacy" }
/^--- (drd|helgrind): /     { vgTotal++; next }
/^FAILED under (drd|helgrind): / { vgFailed++; next }
/^windows: no tests ran/ {
    flush()
    printf "counts windows: 0 passed, 1 failed (not built)\n"
    F += 1
    next
}
/^cross [a-z0-9_]+: no tests ran/ {
    flush()
    sub(":", "", $2)
    printf "counts %s: 0 passed, 1 failed (not built)\n", $2
    F += 1
    next
}
/^--- [a-z0-9_-]+: [0-9]+ failure\(s\), [0-9]+ s$/ {
    flush()
    name = $2; sub(":", "", name)
    if (name == "valgrind") {
        printf "counts valgrind: %d passed, %d failed\n", vgTotal - vgFailed, vgFailed
        P += vgTotal - vgFailed; F += vgFailed
    }
    if ($3 > 0 && F == partMark) {
        printf "counts %s: 0 passed, 1 failed (the part failed without a failed test)\n", name
        F += 1
    }
    partMark = F
    next
}
/tests passed, [0-9]+ tests? failed out of [0-9]+/ {
    flush()
    match($0, /[0-9]+ tests? failed out of [0-9]+/)
    split(substr($0, RSTART, RLENGTH), w, " ")
    failed = w[1]; total = w[6]; skipped = 0; run = build
    next
}
/^The following tests did not run:/ { inskip = 1; next }
inskip && /\(Skipped\)/ { if (run != "") skipped++; next }
inskip && !/^[ \t]/ { inskip = 0 }
/^models: [0-9]+ passed, [0-9]+ failed/ {
    flush()
    printf "counts models: %d passed, %d failed\n", $2, $4
    P += $2; F += $4
    next
}
/^relacy: [0-9]+ passed, [0-9]+ failed/ {
    flush()
    printf "counts relacy: %d passed, %d failed\n", $2, $4
    P += $2; F += $4
    next
}
END {
    flush()
    line = sprintf("%d passed, %d failed", P, F)
    if (S > 0) line = line sprintf(", %d skipped", S)
    print line
}
' "$transcript"
exit "$status"
