#!/usr/bin/env bash
# Exhaustive model checks of the lock and thread protocols (verify/*.pml)
# with SPIN. Installs nothing: spin and gcc must be on the PATH
# (scripts/install_deps.sh brings them).
#
# Every configuration of verify/configurations is generated, compiled and
# searched in a temporary directory, as many at a time as there are cores.
# One line per configuration (model, configuration, states, result, time),
# then `models: N passed, M failed`; the exit status is non-zero when M > 0.
#
# A configuration expecting `pass` passes when the search is complete and
# finds nothing. A faulty variant (`violation: TEXT`) passes only when the
# search reports the violation it must: for an assertion, the replayed trail
# prints TEXT; `invalid end state` and `acceptance cycle` are matched in the
# verifier's report. A configuration expecting `expected: strand` shows a
# strand that the code cannot avoid (a failed unlock leaves the mutex held):
# it is searched without SPIN's end-state check, the model itself checks
# each strand (verify/platform.pml, Stranded), and it passes when the search
# is complete, finds nothing and has reached a strand. A search cut short
# (depth reached, memory exhausted) fails its configuration either way.
#
#   scripts/model_check.sh                 every configuration
#   scripts/model_check.sh rwlock barrier  only those whose name starts so
#   KYR_MODEL_JOBS=2 scripts/model_check.sh
#   KYR_MODEL_KNOWN=1 scripts/model_check.sh   also the configurations that
#                                          show faults still in the code
set -uo pipefail
cd "$(dirname "$0")/.."

for tool in spin gcc; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        echo "model_check: $tool not found (scripts/install_deps.sh installs it)" >&2
        echo "models: 0 passed, 1 failed"
        exit 1
    fi
done

jobs=${KYR_MODEL_JOBS:-$(nproc)}
memory_mb=${KYR_MODEL_MEMORY_MB:-2048}
limit_s=${KYR_MODEL_TIMEOUT_S:-540}
work=$(mktemp -d /tmp/models-check.XXXXXX)
trap 'rm -rf "$work"' EXIT
started=$(date +%s)

# Runs one configuration; writes its result line to $work/NN.result.
run_one() {
    local index=$1 name=$2 model=$3 mode=$4 expect=$5 defines=$6
    local dir=$work/$index
    local begin end result states
    mkdir -p "$dir"
    cp verify/*.pml "$dir"/
    begin=$(date +%s.%N)
    (
        cd "$dir" || exit 1
        # shellcheck disable=SC2086  # the defines are words
        if ! timeout 120 spin -a $defines "$model.pml" </dev/null >spin.out 2>&1; then
            echo "ERROR spin -a failed: $(head -3 spin.out | tr '\n' ' ')" >verdict
            exit 0
        fi
        local cflags="-O2 -DMEMLIM=$memory_mb -DVECTORSZ=2048 -DCOLLAPSE -w"
        local runflags="-m2000000 -w26"
        if [ "$mode" = safety ]; then
            cflags="$cflags -DSAFETY -DNOCLAIM"
            # where unlocks fail a strand behind a kept mutex is what the
            # code does: Stranded checks each one instead of the end states
            case "$expect/$defines" in "expected: strand"/* | *F_UNLOCK*) runflags="$runflags -E" ;; esac
        else
            cflags="$cflags -DNFAIR=3"
            runflags="$runflags -a -f -N progress"
        fi
        # shellcheck disable=SC2086
        if ! timeout 120 gcc $cflags -o pan pan.c >gcc.out 2>&1; then
            echo "ERROR gcc failed: $(head -3 gcc.out | tr '\n' ' ')" >verdict
            exit 0
        fi
        # shellcheck disable=SC2086
        timeout "$limit_s" ./pan $runflags >pan.out 2>&1
        local rc=$?
        if [ "$rc" = 124 ]; then
            echo "ERROR verifier timed out after ${limit_s} s" >verdict
            exit 0
        fi
        if grep -q -e 'max search depth too small' -e 'out of memory' -e 'memory exhausted' \
            -e 'pan: reached -DMEMLIM' pan.out; then
            echo "ERROR search cut short: $(grep -m1 -e depth -e memory pan.out)" >verdict
            exit 0
        fi
        local errors
        errors=$(sed -n 's/.*errors: \([0-9]*\).*/\1/p' pan.out | head -1)
        if [ -z "$errors" ]; then
            echo "ERROR no verifier report: $(tail -3 pan.out | tr '\n' ' ')" >verdict
            exit 0
        fi
        local found=""
        if [ "$errors" != 0 ]; then
            if grep -q '^pan:1: invalid end state' pan.out; then
                found="invalid end state"
            elif grep -q '^pan:1: acceptance cycle' pan.out; then
                found="acceptance cycle"
            elif grep -q '^pan:1: assertion violated' pan.out; then
                # shellcheck disable=SC2086
                timeout 120 spin -t $defines "$model.pml" </dev/null >replay.out 2>&1
                found=$(grep -m1 -o 'VIOLATED.*' replay.out | sed 's/ *$//')
                [ -n "$found" ] || found="assertion $(sed -n 's/^pan:1: assertion violated \(.*\) (at depth.*/\1/p' pan.out)"
            else
                found="error $(grep -m1 -e 'pan:1:' pan.out)"
            fi
        fi
        if [ "$expect" = pass ]; then
            if [ -z "$found" ]; then
                echo "PASS" >verdict
            else
                echo "FAIL $found" >verdict
            fi
        elif [ "$expect" = "expected: strand" ]; then
            if [ -n "$found" ]; then
                echo "FAIL $found" >verdict
            elif awk '/^unreached in /{ inside = /proctype Stranded$/ } inside && /"-end-"/{ found = 1 } END { exit !found }' pan.out; then
                # Stranded never ended: no strand was reached
                echo "FAIL expected a strand, none reached" >verdict
            else
                echo "PASS strand reached, every one behind a kept mutex" >verdict
            fi
        else
            local want=${expect#violation: }
            if [ -z "$found" ]; then
                echo "FAIL expected '$want', search found nothing" >verdict
            elif [[ "$found" == *"$want"* ]]; then
                echo "PASS rejected: $found" >verdict
            else
                echo "FAIL expected '$want', found '$found'" >verdict
            fi
        fi
    )
    end=$(date +%s.%N)
    states=$(sed -n 's/^ *\([0-9.e+]*\) states, stored.*/\1/p' "$dir/pan.out" 2>/dev/null | head -1)
    result=$(cat "$dir/verdict" 2>/dev/null || echo "ERROR no verdict")
    echo "${result%% *}" >"$work/$index.verdict"
    printf '%-10s %-34s %12s  %-6s %s  (%s)\n' "$model" "$name" "${states:-?}" \
        "$(awk -v b="$begin" -v e="$end" 'BEGIN { printf "%.1fs", e - b }')" "$result" "$mode" \
        >"$work/$index.result"
    rm -rf "$dir"
}

trim() {
    local value=$1
    value=${value#"${value%%[![:space:]]*}"}
    value=${value%"${value##*[![:space:]]}"}
    printf '%s' "$value"
}

# Configurations: name|model|mode|expect|defines; blank lines and # comments
# skipped; lines marked `known` show a fault still in the code and run only
# with KYR_MODEL_KNOWN=1.
mapfile -t rows < <(grep -v -e '^#' -e '^[[:space:]]*$' verify/configurations)
index=0
running=0
declare -a order=()
for row in "${rows[@]}"; do
    IFS='|' read -r name model mode expect defines known <<<"$row"
    name=$(trim "$name")
    model=$(trim "$model")
    mode=$(trim "$mode")
    expect=$(trim "$expect")
    known=$(trim "${known:-}")
    case "$mode/$expect" in
        safety/pass | ltl/pass | safety/"violation: "?* | ltl/"violation: "?* | safety/"expected: strand") ;;
        *)
            echo "model_check: bad configuration line: $row" >&2
            echo "models: 0 passed, 1 failed"
            exit 1
            ;;
    esac
    if [ "$#" -gt 0 ]; then
        selected=0
        for prefix in "$@"; do
            case "$model/$name" in "$prefix"*) selected=1 ;; esac
        done
        [ "$selected" = 1 ] || continue
    fi
    if [ "$known" = known ] && [ "${KYR_MODEL_KNOWN:-0}" != 1 ]; then
        continue
    fi
    index=$((index + 1))
    tag=$(printf '%03d' "$index")
    order+=("$tag")
    run_one "$tag" "$name" "$model" "$mode" "$expect" "$defines" &
    running=$((running + 1))
    if [ "$running" -ge "$jobs" ]; then
        wait -n
        running=$((running - 1))
    fi
done
wait

passed=0
failed=0
for tag in "${order[@]}"; do
    line=$(cat "$work/$tag.result" 2>/dev/null || echo "?          ?   ERROR no result")
    echo "$line"
    if [ "$(cat "$work/$tag.verdict" 2>/dev/null)" = PASS ]; then
        passed=$((passed + 1))
    else
        failed=$((failed + 1))
    fi
done
echo "model checking took $(($(date +%s) - started)) s with $jobs jobs"
echo "models: $passed passed, $failed failed"
[ "$failed" = 0 ]
