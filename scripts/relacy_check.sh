#!/usr/bin/env bash
# Memory-model checks of the lock-free protocols (verify/relacy/*.cpp) with
# Relacy, which runs each harness under the C++ memory model and reports data
# races, failed assertions and deadlocks. What a load may read there is
# bounded: the checker keeps each atomic's last three stores, and a plain
# load reads the latest store it may see or, where the model allows, the one
# before it (up to two back under the random scheduler); a read-modify-write
# reads the latest. Installs nothing: g++ and the relacy headers (Debian's
# relacy-dev) must be there (scripts/install_deps.sh brings them).
#
# The cases are the lines of verify/relacy/cases. Each distinct build of a
# harness is made once with g++ -O1, then every case is run, two at a time.
# A sound case passes when the checker reports SUCCESS; a faulty variant
# passes only when the checker reports the violation it must, matched in its
# output. One line per case (harness, case, verdict, result, time), then
# `relacy: N passed, M failed`; the exit status is non-zero when M > 0.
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

jobs=${KYR_RELACY_JOBS:-2}
limit_s=${KYR_RELACY_TIMEOUT_S:-150}
work=$(mktemp -d /tmp/relacy-check.XXXXXX)
trap 'rm -rf "$work"' EXIT
started=$(date +%s)

trim() {
    local value=$1
    value=${value#"${value%%[![:space:]]*}"}
    value=${value%"${value##*[![:space:]]}"}
    printf '%s' "$value"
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

# Waits until fewer than $jobs background jobs run.
throttle() {
    while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do
        wait -n
    done
}

# Builds one harness with its defines into $work/build-NN.
build_one() {
    local tag=$1 harness=$2 defines=$3
    # shellcheck disable=SC2086  # the defines are words
    if ! g++ -std=c++17 -O1 -w $defines -I verify/relacy "verify/relacy/$harness.cpp" -o "$work/$tag.exe" \
        >"$work/$tag.build" 2>&1; then
        rm -f "$work/$tag.exe"
    fi
}

# Runs one case; writes its result line to $work/NN.result.
run_one() {
    local index=$1 harness=$2 name=$3 build=$4 expect=$5 run=$6
    local exe=$work/$build.exe out=$work/$index.out
    local begin end verdict result
    begin=$(date +%s.%N)
    if [ ! -x "$exe" ]; then
        verdict="build failed: $(head -2 "$work/$build.build" | tr '\n' ' ')"
        cp "$work/$build.build" "$out"
        result=FAIL
    else
        # shellcheck disable=SC2086  # `random` or nothing
        timeout "$limit_s" "$exe" $run >"$out" 2>&1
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
    printf '%-16s %-15s %-20s %-4s %6.1f s\n' "$harness" "$name" "$verdict" "$result" \
        "$(awk -v b="$begin" -v e="$end" 'BEGIN { print e - b }')" >"$work/$index.result"
    if [ "$result" = FAIL ]; then
        cp "$out" "$work/$index.failed"
    fi
}

# The cases, and the distinct builds they need.
declare -a harnesses=() names=() builds=() expects=() runs=()
declare -A build_of=()
build_count=0
while IFS='|' read -r harness name defines expect run; do
    harness=$(trim "$harness")
    [ -n "$harness" ] || continue
    case "$harness" in \#*) continue ;; esac
    selected "$harness" "$@" || continue
    name=$(trim "$name")
    defines=$(trim "$defines")
    expect=$(trim "$expect")
    run=$(trim "${run:-}")
    case "$run" in "" | random) ;; *)
        echo "relacy_check: bad case line (run is empty or random): $harness | $name" >&2
        echo "relacy: 0 passed, 1 failed"
        exit 1
        ;;
    esac
    key="$harness $defines"
    if [ -z "${build_of[$key]:-}" ]; then
        build_count=$((build_count + 1))
        build_of[$key]=$(printf 'build%02d' "$build_count")
        throttle
        build_one "${build_of[$key]}" "$harness" "$defines" &
    fi
    harnesses+=("$harness")
    names+=("$name")
    builds+=("${build_of[$key]}")
    expects+=("$expect")
    runs+=("$run")
done <verify/relacy/cases
wait

for index in "${!harnesses[@]}"; do
    throttle
    run_one "$(printf '%02d' "$index")" "${harnesses[$index]}" "${names[$index]}" "${builds[$index]}" \
        "${expects[$index]}" "${runs[$index]}" &
done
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
[ "${#harnesses[@]}" -gt 0 ] || failed=1
echo "relacy: all cases in $(($(date +%s) - started)) s"
echo "relacy: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
