#!/bin/sh
# Compiles every public header on its own, under each language standard, with
# the strictest warnings as errors: a header that leans on an include of its
# user's, on a later standard or on an extension fails here. Each header is
# included twice, so a missing include guard fails too.
#
#   check_headers.sh COMPILER HEADER...
# KYR_HEADER_STANDARDS overrides the standards (default: 11 14 17 20).
set -u
compiler=$1
shift
standards=${KYR_HEADER_STANDARDS:-11 14 17 20}
failed=0
checked=0
for header in "$@"; do
    # Public headers hold the native objects behind records: an application
    # that includes them must not get the native threading interface from us.
    if grep -Eq '^[[:space:]]*#[[:space:]]*include[[:space:]]*<pthread\.h>' "$header"; then
        echo "FAIL $header includes <pthread.h>"
        failed=$((failed + 1))
    fi
    for std in $standards; do
        checked=$((checked + 1))
        if ! printf '#include "%s"\n#include "%s"\n' "$header" "$header" |
            "$compiler" -x c++ -std=c++"$std" -Wall -Wextra -Wpedantic -Werror \
                -fsyntax-only - 2>"${TMPDIR:-/tmp}/kyr_header_check.$$"; then
            echo "FAIL $header with -std=c++$std:"
            sed 's/^/    /' "${TMPDIR:-/tmp}/kyr_header_check.$$"
            failed=$((failed + 1))
        fi
    done
done
rm -f "${TMPDIR:-/tmp}/kyr_header_check.$$"
if [ "$checked" -eq 0 ]; then
    echo "FAIL no header given"
    exit 1
fi
echo "$compiler: $checked header/standard combinations, $failed failures"
[ "$failed" -eq 0 ]
