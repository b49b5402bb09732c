#!/usr/bin/env bash
# Memory-model checks of the lock-free protocols (verify/relacy/*.cpp) with
# Relacy, which runs each harness under the C++ memory model: every load may
# read any value the model allows, and it reports data races, failed
# assertions and deadlocks. Installs nothing: g++ and the relacy headers
# (Debian's relacy-dev) must be there (scripts/install_deps.sh brings them).
#
# Every case is built with g++ -O1 and run, two at a time. A sound case
# passes when the checker reports SUCCESS; a faulty variant (built with
# -DKYR_FAULTY) passes only when the checker reports the violation it must,
# matched in its output. One line per case (harness, variant, verdict,
# result, time), then `relacy: N passed, M failed`; the exit status is
# non-zero when M > 0.
#
#   scripts/relacy_check.sh                  every case
#   scripts/relacy_check.sh recursive barrier  only the harnesses so named
#   KYR_RELACY_JOBS=4 scripts/relacy_check.sh
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1

if ! command -v g++ >/dev/null 2>&1 || [ ! -f /usr/include/relacy/relacy.hpp ]; then
    echo "relacy_check: g++ or /usr/include/relacy/relacy.hpp not found (scripts/install_deps.sh installs them)" >&2
    echo "relacy: 0 passed, 1 failed"
    exit 1
fi

# harness | variant | defines | verdict the checker must give
cases='
thread_end      | sound   |                | SUCCESS
thread_end      | faulty  | -DKYR_FAULTY   | DATA RACE
thread_end      | plain   | -DKYR_PLAIN_END_SIGNAL | DATA RACE
end_key         | sound   |                | SUCCESS
end_key         | faulty  | -DKYR_FAULTY   | DATA RACE
thread_number   | sound   |                | SUCCESS
thread_number   | relaxed | -DKYR_RELAXED  | SUCCESS
thread_number   | faulty  | -DKYR_FAULTY   | DEADLOCK
start_refs      | sound   |                | SUCCESS
start_refs      | faulty  | -DKYR_FAULTY   | DATA RACE
rwlock_wakes    | sound   |                | SUCCESS
rwlock_wakes    | faulty  | -DKYR_FAULTY   | DATA RACE
recursive_lock  | sound   |                | SUCCESS
recursive_lock  | faulty  | -DKYR_FAULTY   | DATA RACE
barrier         | sound   |                | SUCCESS
barrier         | relaxed | -DKYR_RELAXED  | SUCCESS
barrier         | faulty  | -DKYR_FAULTY   | DEADLOCK
checked_holder  | sound   |                | SUCCESS
checked_holder  | faulty  | -DKYR_FAULTY   | USER ASSERT FAILED
condition_count | sound   |                | SUCCESS
condition_count | faulty  | -DKYR_FAULTY   | DATA RACE
'

jobs=${KYR_RELACY_JOBS:-2}
limit_s=${KYR_RELACY_TIMEOUT_S:-150}
work=$(mktemp -d /tmp/relacy-check.XXXXXX)
trap 'rm -rf "$work"' EXIT
started=$(date +%s)

# Builds and runs one case; writes its result line to $work/NN.result.
run_one() {
    local index=$1 harness=$2 variant=$3 defines=$4 expect=$5
    local exe=$work/$index.exe out=$work/$index.out
    local begin end verdict result
    begin=$(date +%s.%N)
    # shellcheck disable=SC2086  # the defines are words
    if ! g++ -std=c++17 -O1 -w $defines -I verify/relacy "verify/relacy/$harness.cpp" -o "$exe" >"$out" 2>&1; then
        verdict="build failed: $(head -2 "$out" | tr '\n' ' ')"
        result=FAIL
    else
        timeout "$limit_s" "$exe" >"$out" 2>&1
        local status=$?
        verdict=$(sed -n 's/^verdict: \([^,]*\),.*/\1/p' "$out" | tail -1)
        [ -n "$verdict" ] || verdict="no verdict (status $status)"
        # The program's status says the checker's result was the expected
        # one; the verdict line and, for a violation, the checker's own
        # report must say which.
        result=FAIL
        if [ "$status" -eq 0 ] && [ "$verdict" = "$expect" ]; then
            if [ "$expect" = SUCCESS ] || grep -q "^$expect" "$out"; then
                result=PASS
            fi
        fi
        [ "$status" -eq 124 ] && verdict="timed out after ${limit_s} s"
    fi
    end=$(date +%s.%N)
    printf '%-16s %-8s %-20s %-4s %6.1f s\n' "$harness" "$variant" "$verdict" "$result" \
        "$(awk -v b="$begin" -v e="$end" 'BEGIN { print e - b }')" >"$work/$index.result"
    if [ "$result" = FAIL ]; then
        cp "$out" "$work/$index.failed"
    fi
}

selected() {
    local harness=$1
    shift
    [ $# -eq 0 ] && return 0
    local prefix
    for prefix in "$@"; do
        case "$harness" in "$prefix"*) return 0 ;; esac
    done
    return 1
}

index=0
while IFS='|' read -r harness variant defines expect; do
    harness=$(echo "$harness" | xargs)
    [ -n "$harness" ] || continue
    selected "$harness" "$@" || continue
    variant=$(echo "$variant" | xargs)
    defines=$(echo "$defines" | xargs)
    expect=$(echo "$expect" | xargs)
    index=$((index + 1))
    while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do
        wait -n
    done
    run_one "$(printf '%02d' "$index")" "$harness" "$variant" "$defines" "$expect" &
done <<<"$cases"
wait

passed=0
failed=0
for result in "$work"/*.result; do
    [ -f "$result" ] || continue
    cat "$result"
    if grep -q ' PASS ' "$result"; then
        passed=$((passed + 1))
    else
        failed=$((failed + 1))
        echo "--- checker output (last 40 lines):"
        tail -40 "${result%.result}.failed"
    fi
done
[ "$index" -gt 0 ] || failed=1
echo "relacy: all cases in $(($(date +%s) - started)) s"
echo "relacy: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
