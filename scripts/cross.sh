#!/usr/bin/env bash
# The library, its whole test suite and the examples cross-built for other
# architectures with Debian's cross compilers, and run under qemu-user:
#
#   aarch64  aarch64-linux-gnu-g++     qemu-aarch64   64-bit ARM
#   armhf    arm-linux-gnueabihf-g++   qemu-arm       32-bit ARM, hard float
#   riscv64  riscv64-linux-gnu-g++     qemu-riscv64   64-bit RISC-V
#   s390x    s390x-linux-gnu-g++       qemu-s390x     64-bit IBM Z, big-endian
#
# Each architecture's build runs every test that exercises the library
# (unit, fault sweep, stress and torture, examples) and the exported-names
# check; the checks of the host's build itself (ABI, headers, packages,
# lint) stay with the native builds. GoogleTest is compiled from its
# sources with the cross compiler. Before its tests, each architecture runs
# the plain POSIX reproducers of known platform faults under tests/platform/
# and prints what they found: that documents the platform, it is not
# counted. A test that meets one of those faults reports it as skipped,
# with the fault's name, and the skip reasons are printed after its counts.
#
#   scripts/cross.sh [BASE_DIR]                  (default: build/cross)
#   KYR_CROSS_ARCHS="aarch64 armhf"              only the listed architectures
#   KYR_CROSS_PARALLEL=N                         architectures at once (default:
#                                                one per two processors, 1 to 4)
#   KYR_CROSS_CTEST_ARGS="-R Mutex"              extra ctest arguments
#
# Ends with one line per architecture, "cross ARCH: N passed, M failed" (and
# ", K skipped"), and fails when any architecture's build or tests failed.
set -euo pipefail
cd "$(dirname "$0")/.."
base=${1:-build/cross}
archs=${KYR_CROSS_ARCHS:-aarch64 armhf riscv64 s390x}
jobs=${KYR_JOBS:-$(nproc)}
gtest_src=${KYR_PORTABILITY_GTEST_SOURCE_DIR:-/usr/src/googletest}

if [ ! -f "$gtest_src/CMakeLists.txt" ]; then
    echo "cross: no GoogleTest sources at $gtest_src (apt-get install -y libgtest-dev)" >&2
    exit 1
fi

parallel=${KYR_CROSS_PARALLEL:-$((jobs / 2))}
[ "$parallel" -ge 1 ] || parallel=1
[ "$parallel" -le 4 ] || parallel=4
# Processors per architecture while several run at once; ctest gets as many
# as the build, since most emulated tests wait rather than compute.
per_arch=$((jobs / parallel))
[ "$per_arch" -ge 1 ] || per_arch=1

# triplet, qemu program and the ELF machine readelf names, per architecture
arch_triplet() {
    case $1 in
    aarch64) echo aarch64-linux-gnu ;;
    armhf) echo arm-linux-gnueabihf ;;
    riscv64) echo riscv64-linux-gnu ;;
    s390x) echo s390x-linux-gnu ;;
    *) return 1 ;;
    esac
}
arch_qemu() {
    case $1 in
    aarch64) echo qemu-aarch64 ;;
    armhf) echo qemu-arm ;;
    riscv64) echo qemu-riscv64 ;;
    s390x) echo qemu-s390x ;;
    esac
}
arch_machine() {
    case $1 in
    aarch64) echo AArch64 ;;
    armhf) echo ARM ;;
    riscv64) echo RISC-V ;;
    s390x) echo 'IBM S/390' ;;
    esac
}

for arch in $archs; do
    if ! triplet=$(arch_triplet "$arch"); then
        echo "cross: unknown architecture '$arch' (aarch64, armhf, riscv64, s390x)" >&2
        exit 1
    fi
    for tool in "$triplet-g++" "$triplet-gcc" "$(arch_qemu "$arch")"; do
        if ! command -v "$tool" >/dev/null 2>&1; then
            echo "cross: $tool is missing (scripts/install_deps.sh installs it)" >&2
            exit 1
        fi
    done
done

# Options every architecture shares, as in scripts/portability.sh: tests
# and examples, no benchmarks, no install rules, and of the tool checks only
# the exported names.
common=(-G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
    "-DKYR_PORTABILITY_GTEST_SOURCE_DIR=$gtest_src"
    -DKYR_PORTABILITY_BUILD_TESTS=ON -DKYR_PORTABILITY_BUILD_EXAMPLES=ON
    -DKYR_PORTABILITY_BUILD_BENCHMARKS=OFF -DKYR_PORTABILITY_INSTALL=OFF
    -DKYR_PORTABILITY_TOOL_CHECKS=OFF -DKYR_PORTABILITY_WERROR=ON)

# shellcheck source=scripts/ctest_counts.sh
. scripts/ctest_counts.sh

# The plain reproducers of known platform faults, built for and run on one
# architecture: `runner` is empty natively, the emulator otherwise. Their
# verdicts are printed, not counted; one that cannot even be built fails.
run_reproducers() {
    local label=$1 cxx=$2 dir=$3
    shift 3
    local src name line
    mkdir -p "$dir"
    for src in tests/platform/*.cpp; do
        name=$(basename "$src" .cpp)
        "$cxx" -std=c++17 -O2 -Wall -Wextra -Werror -pthread "$src" -o "$dir/$name"
        line=$(timeout 120 "$@" "$dir/$name" 2>&1 | tail -n 1) || true
        echo "platform reproducer on $label: ${line:-$name: no verdict (hung or crashed)}"
    done
}

run_arch() {
    local arch=$1 triplet qemu dir lib machine status=0
    triplet=$(arch_triplet "$arch")
    qemu=$(arch_qemu "$arch")
    dir=$base/$arch
    echo "=== cross build: $arch ($triplet-g++ $("$triplet-g++" -dumpversion), qemu-user $("$qemu" --version | sed -n 's/.*version \([0-9.]*\).*/\1/p;q'), $dir)"
    rm -rf "$dir"
    cmake -S . -B "$dir" "${common[@]}" "-DCMAKE_TOOLCHAIN_FILE=$PWD/cmake/toolchains/$arch.cmake" >/dev/null
    cmake --build "$dir" -j "$per_arch"

    # The build really is for the architecture it claims.
    lib=$dir/libKYR_Portability.so
    machine=$(arch_machine "$arch")
    if ! readelf -h "$lib" | grep -q "Machine: *$machine"; then
        echo "FAIL $lib is not a library for $machine"
        return 1
    fi

    local sysroot=/usr/$triplet
    echo "C library: $("$qemu" -L "$sysroot" "$sysroot/lib/libc.so.6" 2>/dev/null | head -n 1 || echo unknown)"
    run_reproducers "$arch" "$triplet-g++" "$dir/platform" "$qemu" -L "$sysroot"

    # shellcheck disable=SC2086  # extra arguments split on purpose
    ctest --test-dir "$dir" -j "$per_arch" --output-on-failure --no-tests=error ${KYR_CROSS_CTEST_ARGS:-} || status=$?
    # Why each skipped test skipped itself: the line after GoogleTest's
    # "Skipped".
    grep -h -A1 ': Skipped$' "$dir/Testing/Temporary/LastTest.log" 2>/dev/null \
        | grep -v -e ': Skipped$' -e '^--$' | sort -u | sed "s/^/skipped on $arch: /" || true
    return "$status"
}

mkdir -p "$base"
echo "=== platform reproducers natively ($(uname -m), g++ $(g++ -dumpversion))"
run_reproducers "$(uname -m) (native)" g++ "$base/native-platform"

# Architectures in parallel, each into a log of its own that is printed
# whole once it ends, so that the transcript reads one build at a time.
declare -A pids
running=0
failed_archs=""
finish() {
    local arch=$1 rc=0
    wait "${pids[$arch]}" || rc=$?
    cat "$base/$arch.log"
    if [ "$rc" -ne 0 ]; then
        failed_archs="$failed_archs $arch"
    fi
}
order=()
for arch in $archs; do
    if [ "$running" -ge "$parallel" ]; then
        finish "${order[0]}"
        order=("${order[@]:1}")
        running=$((running - 1))
    fi
    (run_arch "$arch") >"$base/$arch.log" 2>&1 &
    pids[$arch]=$!
    order+=("$arch")
    running=$((running + 1))
done
for arch in "${order[@]}"; do
    finish "$arch"
done

echo "=== cross builds"
for arch in $archs; do
    log=$base/$arch.log
    if grep -q 'tests passed, .* out of' "$log"; then
        read -r passed failed skipped < <(ctest_counts "$log")
        line="cross $arch: $passed passed, $failed failed"
        [ "$skipped" -eq 0 ] || line="$line, $skipped skipped"
        echo "$line"
    else
        echo "cross $arch: no tests ran (the build failed)"
    fi
done
if [ -n "$failed_archs" ]; then
    echo "cross: failed:$failed_archs" >&2
    exit 1
fi
echo "=== cross builds passed: $archs"
