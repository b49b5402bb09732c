#!/bin/sh
# Compares the built library's ABI with the committed baseline. Fails when
# abidiff finds an incompatible change: a removed or retyped symbol, a
# changed layout of an exported type, or a reordered virtual table. Additions
# (new functions, a longer identification string) are compatible: they are
# reported and pass.
#
#   check_abi.sh BASELINE LIBRARY WORK_DIR
# The baseline comes from scripts/abi_baseline.sh, which uses the same abidw
# options as below.
set -u
baseline=$1
library=$2
work=$3
mkdir -p "$work"
current=$work/current.abi

abidw --no-corpus-path --no-comp-dir-path --short-locs --type-id-style hash \
    --out-file "$current" "$library" || { echo "FAIL abidw could not read $library"; exit 1; }

abidiff --suppressions "$(dirname "$0")/abi.supp" "$baseline" "$current" >"$work/abidiff.txt" 2>&1
status=$?
cat "$work/abidiff.txt"

# abidiff's status is a bit field: 1 error, 2 usage error, 4 ABI change,
# 8 incompatible ABI change.
if [ $((status & 3)) -ne 0 ]; then
    echo "FAIL abidiff could not compare (status $status)"
    exit 1
fi
if [ $((status & 8)) -ne 0 ]; then
    echo "FAIL incompatible ABI change against $baseline (see above)."
    echo "If the change is intended, it needs a new major version and a new baseline: scripts/abi_baseline.sh"
    exit 1
fi
if [ $((status & 4)) -ne 0 ]; then
    echo "compatible ABI changes only"
else
    echo "ABI identical to the baseline"
fi
exit 0
