#!/bin/sh
# Runs a Windows program under Wine: the emulator of the mingw64 toolchain
# (CMAKE_CROSSCOMPILING_EMULATOR), for the tests, the examples and the
# configure checks that run what they build.
#
#   wine-run.sh [--dll-dir DIR]... PROGRAM [ARGUMENT]...
#
# Each DIR is put on Wine's DLL search path (WINEPATH), after whatever
# WINEPATH the caller gives. WINEPREFIX is used as given; without one, a
# scratch prefix of this user's under TMPDIR serves every run, so that only
# the first run pays for creating it (a few seconds). Wine's own messages
# are off (WINEDEBUG=-all; KYR_WINEDEBUG replaces that for a debugging
# session). A Wine server kept running by the caller (wineserver -p) lets
# each program start in about half a second; without one every run starts
# its own. Exits with the program's status.
set -eu

winepath=${WINEPATH:-}
while [ $# -gt 0 ]; do
    case $1 in
    --dll-dir)
        winepath=${winepath:+$winepath;}$2
        shift 2
        ;;
    *) break ;;
    esac
done
if [ $# -eq 0 ]; then
    echo "usage: wine-run.sh [--dll-dir DIR]... PROGRAM [ARGUMENT]..." >&2
    exit 2
fi

WINEPREFIX=${WINEPREFIX:-${TMPDIR:-/tmp}/kyr-wine-$(id -u)}
WINEDEBUG=${KYR_WINEDEBUG:--all}
WINEPATH=$winepath
# No prompt to install Wine's .NET and browser engines, which nothing here
# uses.
WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
export WINEPREFIX WINEDEBUG WINEPATH WINEDLLOVERRIDES

# Programs started in parallel into a prefix that does not exist yet would
# each try to create it: the first creates it under a lock, the others wait.
# wineboot returns once the prefix is complete; the mark says so to the
# runs that follow.
if [ ! -f "$WINEPREFIX/.kyr-ready" ]; then
    mkdir -p "$WINEPREFIX"
    flock "$WINEPREFIX/.kyr-create.lock" sh -c \
        '[ -f "$WINEPREFIX/.kyr-ready" ] || { wineboot --init >/dev/null 2>&1 && touch "$WINEPREFIX/.kyr-ready"; }'
fi

exec wine "$@"
