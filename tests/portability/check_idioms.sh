#!/bin/sh
# Compiles the idioms an application writes with the library's headers
# (idioms.cpp beside this script: threads from lambdas, the standard's lock
# wrappers and algorithms over the library's locks, error codes, duration
# and predicate waits) under C++17 and C++20, with g++, clang++ and clang++
# over libc++, the strictest warnings as errors, syntax only: a header change
# that breaks an idiom, or makes a call ambiguous, under any of them fails.
#
#   check_idioms.sh INCLUDE_DIR GXX CLANGXX
# KYR_IDIOM_STANDARDS overrides the standards (default: 17 20). An empty
# compiler argument skips that compiler, with a line saying so.
set -u
include=$1
gxx=$2
clangxx=$3
source="$(dirname "$0")/idioms.cpp"
standards=${KYR_IDIOM_STANDARDS:-17 20}
failed=0
checked=0
log="${TMPDIR:-/tmp}/kyr_idiom_check.$$"

compile() {
    label=$1
    shift
    for std in $standards; do
        checked=$((checked + 1))
        if ! "$@" -std=c++"$std" -Wall -Wextra -Wpedantic -Werror -fsyntax-only -I"$include" "$source" 2>"$log"; then
            echo "FAIL $label -std=c++$std:"
            sed 's/^/    /' "$log"
            failed=$((failed + 1))
        fi
    done
}

if [ -n "$gxx" ]; then
    compile "g++ (libstdc++)" "$gxx"
else
    echo "SKIP g++: not found"
fi
if [ -n "$clangxx" ]; then
    compile "clang++ (libstdc++)" "$clangxx"
    # libc++ is a package of its own; its absence is a failure, not a skip:
    # scripts/install_deps.sh installs it.
    compile "clang++ (libc++)" "$clangxx" -stdlib=libc++
else
    echo "SKIP clang++: not found"
fi
rm -f "$log"
if [ "$checked" -eq 0 ]; then
    echo "FAIL no compiler given"
    exit 1
fi
echo "$checked compiler/library/standard combinations, $failed failures"
[ "$failed" -eq 0 ]
