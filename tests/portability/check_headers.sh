#!/bin/sh
# Compiles every public header on its own, under each language standard, with
# the strictest warnings as errors: a header that leans on an include of its
# user's, on a later standard or on an extension fails here. Each header is
# included twice, so a missing include guard fails too.
#
# The headers stay light for C-style clients: each also compiles with
# -fno-exceptions (what can only report by throwing lives in the library),
# but the two whose inline code can report only by throwing, Port_ThrError.h
# (its throwing helpers) and Port_ThrGuard.h (a template, whose constructor
# throws eGuardLock); and none but Port_ThrError.h brings in
# <system_error>. The preprocessed size of each header is printed, in lines,
# under C++17.
#
#   check_headers.sh COMPILER HEADER...
# KYR_HEADER_STANDARDS overrides the standards (default: 11 14 17 20).
set -u
compiler=$1
shift
standards=${KYR_HEADER_STANDARDS:-11 14 17 20}
failed=0
checked=0
log=${TMPDIR:-/tmp}/kyr_header_check.$$
compile() {
    printf '#include "%s"\n#include "%s"\n' "$1" "$1" | "$compiler" -x c++ "$@" - 2>"$log"
}
report() {
    echo "FAIL $1:"
    sed 's/^/    /' "$log"
    failed=$((failed + 1))
}
for header in "$@"; do
    name=$(basename "$header")
    # Public headers hold the native objects behind records: an application
    # that includes them must not get the native threading interface from us.
    if grep -Eq '^[[:space:]]*#[[:space:]]*include[[:space:]]*<pthread\.h>' "$header"; then
        echo "FAIL $header includes <pthread.h>"
        failed=$((failed + 1))
    fi
    for std in $standards; do
        checked=$((checked + 1))
        compile "$header" -std=c++"$std" -Wall -Wextra -Wpedantic -Werror -fsyntax-only ||
            report "$header with -std=c++$std"
    done
    case $name in
    Port_ThrError.h | Port_ThrGuard.h) ;;
    *)
        compile "$header" -std=c++11 -fno-exceptions -Wall -Wextra -Werror -fsyntax-only ||
            report "$header with -fno-exceptions"
        ;;
    esac
    [ "$name" = Port_ThrError.h ] && continue
    # -H lists every header the compiler opens, one per line on stderr.
    if compile "$header" -std=c++17 -H -fsyntax-only && grep -Eq '/system_error$' "$log"; then
        echo "FAIL $header brings in <system_error> (only Port_ThrError.h may):"
        grep -E '^\.+ .*(system_error|Port_Thr)' "$log" | sed 's/^/    /'
        failed=$((failed + 1))
    fi
done
echo "preprocessed lines under C++17 (each header alone; all together but Port_ThrError.h, which brings in <system_error>):"
for header in "$@"; do
    lines=$(printf '#include "%s"\n' "$header" | "$compiler" -x c++ -std=c++17 -E - 2>/dev/null | wc -l)
    printf '    %-34s %7d\n' "$(basename "$header")" "$lines"
done
all=$(for header in "$@"; do
    [ "$(basename "$header")" = Port_ThrError.h ] || printf '#include "%s"\n' "$header"
done | "$compiler" -x c++ -std=c++17 -E - 2>/dev/null | wc -l)
printf '    %-34s %7d\n' "(all but Port_ThrError.h)" "$all"
rm -f "$log"
if [ "$checked" -eq 0 ]; then
    echo "FAIL no header given"
    exit 1
fi
echo "$compiler: $checked header/standard combinations, $failed failures"
[ "$failed" -eq 0 ]
