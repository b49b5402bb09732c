# shellcheck shell=bash
# ctest_counts LOG: the counts of a ctest transcript, "passed failed
# skipped". CTest counts a skipped test among the passed ones; here it is
# not. Sourced by scripts/cross.sh and scripts/windows.sh.
ctest_counts() {
    local total failed skipped
    read -r failed total < <(sed -n 's/.*tests passed, \([0-9]*\) tests\{0,1\} failed out of \([0-9]*\).*/\1 \2/p' "$1" | tail -n 1)
    skipped=$(sed -n '/^The following tests did not run:/,/^$/p' "$1" | grep -c '(Skipped)' || true)
    echo "$((${total:-0} - ${failed:-0} - skipped)) ${failed:-0} $skipped"
}
