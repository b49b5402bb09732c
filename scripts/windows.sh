#!/usr/bin/env bash
# The library, its test suite and the examples cross-built for Windows
# x86-64 with Debian's mingw-w64 compiler (POSIX threads: winpthreads), and
# run under Wine:
#
#   x86_64-w64-mingw32-g++-posix   cmake/toolchains/mingw64.cmake
#   wine (64-bit)                  cmake/toolchains/wine-run.sh runs each
#                                  test, example and configure check
#
# The build runs every test whose subject exists on Windows: the unit tests
# (the fault injection replaces the library's imports of winpthreads), the
# fault sweep, stress and torture, the examples, the exported-names check
# over the DLL's export table and the installed package built against and
# run outside the tree. The tests Windows cannot run are skipped by name,
# each with its reason (tests/platform_skips.cmake), and counted as skipped.
# GoogleTest is compiled from its sources with the cross compiler. Before
# the tests, the plain reproducers of known platform faults under
# tests/platform/ are built for Windows and run, their verdicts printed and
# not counted, as scripts/cross.sh does for the emulated architectures.
#
# One Wine server is kept running for the whole run (wineserver -p), in a
# scratch prefix of the build's own unless WINEPREFIX is given, so that
# each test process starts in about half a second; only the first start of
# a fresh prefix takes a few seconds.
#
#   scripts/windows.sh [BUILD_DIR]              (default: build/windows)
#   KYR_WINDOWS_CTEST_ARGS="-R Mutex"           extra ctest arguments
#   KYR_STRESS_SECONDS=N                        stress scenarios' length
#
# Ends with "windows: N passed, M failed, K skipped" and fails when the
# build or a test failed.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build/windows}
jobs=${KYR_JOBS:-$(nproc)}
gtest_src=${KYR_PORTABILITY_GTEST_SOURCE_DIR:-/usr/src/googletest}
triplet=x86_64-w64-mingw32

if [ ! -f "$gtest_src/CMakeLists.txt" ]; then
    echo "windows: no GoogleTest sources at $gtest_src (scripts/install_deps.sh installs them)" >&2
    exit 1
fi
for tool in "$triplet-g++-posix" "$triplet-objdump" wine wineserver wineboot; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        echo "windows: $tool is missing (scripts/install_deps.sh installs it)" >&2
        exit 1
    fi
done

cxx=$triplet-g++-posix
wine_run=$PWD/cmake/toolchains/wine-run.sh
# The run-time DLLs' folders, as the toolchain file finds them.
dll_dirs=()
for dll in libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll; do
    path=$("$cxx" -print-file-name=$dll)
    dll_dirs+=(--dll-dir "$(dirname "$(realpath "$path")")")
done

given_prefix=${WINEPREFIX:-}
export WINEPREFIX=${WINEPREFIX:-$PWD/$dir/wineprefix}
export WINEDEBUG=-all
# A server an interrupted run left in the scratch prefix would outlive the
# prefix removed here.
if [ -z "$given_prefix" ] && [ -d "$WINEPREFIX" ]; then
    wineserver -k 2>/dev/null || true
fi
rm -rf "$dir"
mkdir -p "$dir"
mkdir -p "$WINEPREFIX"
wineserver -p
trap 'wineserver -k 2>/dev/null || true' EXIT

echo "=== windows build: windows ($cxx $("$cxx" -dumpversion), $(wine --version 2>/dev/null), $dir)"
started=$(date +%s)
# The first start creates the prefix; timed apart from the tests.
"$wine_run" "${dll_dirs[@]}" cmd /c exit 0 >/dev/null 2>&1 || true
echo "Wine prefix $WINEPREFIX ready in $(($(date +%s) - started)) s"

# Tests and examples, no benchmarks; the install rules for the installed
# package's test; of the tool checks only the exported names.
if ! cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    "-DCMAKE_TOOLCHAIN_FILE=$PWD/cmake/toolchains/mingw64.cmake" \
    "-DKYR_PORTABILITY_GTEST_SOURCE_DIR=$gtest_src" \
    -DKYR_PORTABILITY_BUILD_TESTS=ON -DKYR_PORTABILITY_BUILD_EXAMPLES=ON \
    -DKYR_PORTABILITY_BUILD_BENCHMARKS=OFF -DKYR_PORTABILITY_INSTALL=ON \
    -DKYR_PORTABILITY_TOOL_CHECKS=OFF -DKYR_PORTABILITY_WERROR=ON >/dev/null \
    || ! cmake --build "$dir" -j "$jobs"; then
    echo "windows: no tests ran (the build failed)"
    exit 1
fi
echo "windows build done in $(($(date +%s) - started)) s"

# The build really is a Windows DLL for x86-64, with its import library.
lib=$dir/bin/libKYR_Portability.dll
if ! "$triplet-objdump" -f "$lib" | grep -q 'file format pei-x86-64'; then
    echo "FAIL $lib is not a Windows DLL for x86-64"
    exit 1
fi
[ -f "$dir/libKYR_Portability.dll.a" ] || { echo "FAIL no import library beside $lib"; exit 1; }

# The plain reproducers of known platform faults, built for Windows and run
# under Wine; their verdicts are printed, not counted.
mkdir -p "$dir/platform"
for src in tests/platform/*.cpp; do
    name=$(basename "$src" .cpp)
    "$cxx" -std=c++17 -O2 -Wall -Wextra -Werror -pthread "$src" -o "$dir/platform/$name.exe"
    line=$(timeout 120 "$wine_run" "${dll_dirs[@]}" "$dir/platform/$name.exe" 2>&1 | tail -n 1) || true
    echo "platform reproducer on windows: ${line:-$name: no verdict (hung or crashed)}"
done

# shellcheck source=scripts/ctest_counts.sh
. scripts/ctest_counts.sh
status=0
since=$(date +%s)
set +e
# shellcheck disable=SC2086  # extra arguments split on purpose
ctest --test-dir "$dir" -j "$jobs" --output-on-failure --no-tests=error ${KYR_WINDOWS_CTEST_ARGS:-} \
    2>&1 | tee "$dir/ctest.log"
status=${PIPESTATUS[0]}
set -e
echo "windows tests ran in $(($(date +%s) - since)) s"
# Each skipped test with why it skipped: the line after "Skipped", for the
# list's skips and the tests' own alike.
if [ -f "$dir/Testing/Temporary/LastTest.log" ]; then
    awk '/^\[ RUN      \] / { name = $4 } /: Skipped$/ { getline reason; print "skipped on windows: " name ": " reason }' \
        "$dir/Testing/Temporary/LastTest.log" | sort -u
fi
read -r passed failed skipped < <(ctest_counts "$dir/ctest.log")
echo "windows: $passed passed, $failed failed, $skipped skipped"
exit "$status"
