#!/usr/bin/env bash
# Runs the core test executables of a build under valgrind's DRD race
# detector; any report fails. Death tests fork and abort by design, and the
# heap-exhaustion executables replace the allocator valgrind itself replaces,
# so both are left to the other builds.
#
#   scripts/valgrind.sh <build-dir> [tool]      tool: drd (default) or helgrind
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
tool=${2:-drd}
supp=tests/valgrind/$tool.supp

failed=0
for exe in test_mutex test_condition test_barrier test_recursive_lock test_reader_writer_lock \
           test_reader_writer_lock_std test_lockable test_thread_callable test_error \
           test_thread_id test_thread test_thread_data; do
    path=$build/tests/$exe
    [ -x "$path" ] || continue
    args=(--tool="$tool" --error-exitcode=99 -q)
    # The library wakes waiters after releasing the mutex where that spares
    # the woken thread from blocking on it again; POSIX allows signalling
    # without the mutex, so DRD's warning about it is not a fault.
    [ "$tool" = drd ] && args+=(--report-signal-unlocked=no)
    [ -f "$supp" ] && args+=(--suppressions="$supp")
    echo "--- $tool: $exe"
    if ! valgrind "${args[@]}" "$path" --gtest_filter='-*DeathTest*' --gtest_brief=1 >"$build/$exe.$tool.log" 2>&1; then
        cat "$build/$exe.$tool.log"
        echo "FAILED under $tool: $exe"
        failed=1
    fi
done
exit $failed
