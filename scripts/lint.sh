#!/bin/sh
# Static checks of the library's own code, each of which must be clean:
#   clang-tidy over src/ (and through it the headers) with .clang-tidy, the
#     Windows platform unit parsed for its own target with the mingw-w64
#     compiler's C++ headers,
#   cppcheck over src/ and include/ with
#     tests/portability/cppcheck-suppressions.txt,
#   clang-format: include/, src/ and examples/ follow .clang-format.
# Exits non-zero on any finding. KYR_LINT_JOBS sets clang-tidy's parallelism.
#
#   scripts/lint.sh            check
#   scripts/lint.sh --fix-format   rewrite the files clang-format would change
set -u
cd "$(dirname "$0")/.."

tool() {
    for name in "$@"; do
        if command -v "$name" >/dev/null 2>&1; then
            echo "$name"
            return 0
        fi
    done
    echo "lint: none of $* is installed (scripts/install_deps.sh)" >&2
    exit 1
}
clang_tidy=$(tool clang-tidy clang-tidy-14) || exit 1
cppcheck=$(tool cppcheck) || exit 1
clang_format=$(tool clang-format clang-format-14) || exit 1
mingw_cxx=$(tool x86_64-w64-mingw32-g++-posix) || exit 1

format_files=$(ls include/*.h src/*.h src/*.cpp examples/*.cpp)
if [ "${1:-}" = "--fix-format" ]; then
    # shellcheck disable=SC2086  # one word per file
    exec "$clang_format" -i $format_files
fi

# The identification strings are build settings; any value will do here.
defines="-DKYR_PORTABILITY_SOFTWARE_VERSION=\"lint\" -DKYR_PORTABILITY_BRANCH=\"lint\"
 -DKYR_PORTABILITY_TAG=\"lint\" -DKYR_PORTABILITY_DEVELOPER=\"lint\" -DKYR_PORTABILITY_COPYRIGHT=\"lint\""
failed=0

echo "== clang-tidy"
jobs=${KYR_LINT_JOBS:-$(nproc 2>/dev/null || echo 2)}
log=$(mktemp)
windows_unit=src/Port_ThrPlatformWindows.cpp
# shellcheck disable=SC2086
# A unit of one build mode only is checked with that mode's definition.
mode_flags() {
    case $1 in
    src/Port_ThrCancelLibrary.cpp) echo "-DKYR_PORTABILITY_LIBRARY_CANCELLATION=1" ;;
    esac
}
export clang_tidy defines
status=0
for f in src/*.cpp; do
    [ "$f" = "$windows_unit" ] && continue
    # shellcheck disable=SC2086
    echo "$f $(mode_flags "$f")"
done | xargs -P "$jobs" -L 1 sh -c 'f=$1; shift; "$clang_tidy" --quiet "$f" -- -std=c++17 -Iinclude -Isrc $defines "$@"' sh >"$log" 2>&1 || status=$?
# The compiler's own C++ headers: clang finds the target's C headers itself.
windows_flags="--target=x86_64-w64-mingw32 -nostdinc++"
for dir in $("$mingw_cxx" -E -x c++ -v /dev/null 2>&1 | sed -n 's/^ \(.*\/c++.*\)$/\1/p'); do
    windows_flags="$windows_flags -isystem $dir"
done
# shellcheck disable=SC2086
"$clang_tidy" --quiet "$windows_unit" -- -std=c++17 $windows_flags -Iinclude -Isrc >>"$log" 2>&1 || status=1
# clang-tidy counts the warnings it suppressed in system headers; only the
# findings matter.
grep -v 'warnings\{0,1\} generated\.$' "$log"
rm -f "$log"
if [ "$status" -ne 0 ]; then
    echo "clang-tidy: findings above"
    failed=1
fi

echo "== cppcheck"
# shellcheck disable=SC2086
if ! "$cppcheck" --quiet --error-exitcode=1 --enable=warning,style,performance,portability \
        --std=c++17 --language=c++ --library=posix --inline-suppr \
        --suppressions-list=tests/portability/cppcheck-suppressions.txt \
        -Iinclude -Isrc $defines src include; then
    echo "cppcheck: findings above"
    failed=1
fi

echo "== clang-format"
unformatted=""
for f in $format_files; do
    if ! "$clang_format" --dry-run --Werror "$f" >/dev/null 2>&1; then
        unformatted="$unformatted $f"
    fi
done
if [ -n "$unformatted" ]; then
    echo "not formatted as .clang-format says (scripts/lint.sh --fix-format):$unformatted"
    failed=1
fi

if [ "$failed" -ne 0 ]; then
    echo "lint: FAILED"
    exit 1
fi
echo "lint: clean"
