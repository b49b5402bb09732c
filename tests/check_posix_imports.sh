#!/bin/sh
# Fails when the library imports a name that only some systems have: the
# portable path must build on any POSIX system.
#   check_posix_imports.sh NM LIBRARY
set -eu
nm=$1
library=$2
imports=$("$nm" -D --undefined-only "$library" | awk '{ print $NF }' | sed 's/@.*//')
if [ -z "$imports" ]; then
    echo "FAIL no undefined names read from $library" >&2
    exit 1
fi
denied=$(printf '%s\n' "$imports" | grep -E '^(syscall|gettid)$|futex|^__libc_|^pthread_.*_np$' || true)
if [ -n "$denied" ]; then
    echo "FAIL $library imports system-specific names:" >&2
    printf '  %s\n' $denied >&2
    exit 1
fi
echo "ok: $(printf '%s\n' "$imports" | wc -l) imports, none system-specific"
