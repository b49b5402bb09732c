#!/bin/sh
# The library and its whole test suite in the two builds that differ most
# from the default one, each from scratch:
#   libcxx  clang++ with libc++ instead of g++ with libstdc++
#   m32     a 32-bit x86 library (pointers of 4 bytes), built by Debian's
#           i686-linux-gnu-g++ (-m32) and run natively against that
#           compiler's own C and C++ libraries. Debian's g++-multilib would
#           do the same, but it cannot be installed beside the cross
#           compilers that scripts/cross.sh needs.
# GoogleTest is compiled from its sources with the same flags, since the
# installed one is built for libstdc++ and 64 bits; the benchmarks are left
# out for the same reason. In the 32-bit build the reserve's dump() must then
# report 4-byte pointers.
#
#   scripts/portability.sh [BASE_DIR]       (default: build/portability)
#   KYR_PORTABILITY_BUILDS="m32" scripts/portability.sh    only the listed builds
#   KYR_PORTABILITY_CTEST_ARGS="-LE stress"                 extra ctest arguments
set -eu
cd "$(dirname "$0")/.."
base=${1:-build/portability}
builds=${KYR_PORTABILITY_BUILDS:-libcxx m32}
jobs=${KYR_JOBS:-$(nproc)}
gtest_src=${KYR_PORTABILITY_GTEST_SOURCE_DIR:-/usr/src/googletest}

if [ ! -f "$gtest_src/CMakeLists.txt" ]; then
    echo "portability: no GoogleTest sources at $gtest_src (apt-get install -y libgtest-dev)" >&2
    exit 1
fi

# Options every build here shares: the tests and examples, no benchmarks, no
# install rules (the packages are checked by the default build), and of the
# tool checks only the exported names, whose decoration follows the ABI.
common="-G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
 -DKYR_PORTABILITY_GTEST_SOURCE_DIR=$gtest_src
 -DKYR_PORTABILITY_BUILD_TESTS=ON -DKYR_PORTABILITY_BUILD_EXAMPLES=ON
 -DKYR_PORTABILITY_BUILD_BENCHMARKS=OFF -DKYR_PORTABILITY_INSTALL=OFF
 -DKYR_PORTABILITY_TOOL_CHECKS=OFF -DKYR_PORTABILITY_WERROR=ON"

m32_triplet=i686-linux-gnu
m32_root=/usr/$m32_triplet/lib
m32_rpath="-Wl,-rpath,$m32_root"
m32_exe_flags="-Wl,--dynamic-linker=$m32_root/ld-linux.so.2 $m32_rpath"

for build in $builds; do
    dir=$base/$build
    echo "=== portability build: $build ($dir)"
    rm -rf "$dir"
    case $build in
    libcxx)
        # Debian's libc++abi brings LLVM's unwinder, while the C library
        # unwinds a cancelled or exiting thread with libgcc's; a frame
        # handled by both crashes. Naming libgcc_s first, before libc++,
        # makes every _Unwind_ call of the process resolve to libgcc's.
        unwinder="-Wl,--push-state,--no-as-needed -lgcc_s -Wl,--pop-state"
        # shellcheck disable=SC2086  # word splitting of the option list
        cmake -S . -B "$dir" $common \
            -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
            -DCMAKE_CXX_FLAGS=-stdlib=libc++ \
            "-DCMAKE_EXE_LINKER_FLAGS=-stdlib=libc++ $unwinder" "-DCMAKE_SHARED_LINKER_FLAGS=-stdlib=libc++ $unwinder" >/dev/null
        ;;
    m32)
        # The executables name that compiler's dynamic loader, and they and
        # the library find its libraries first, so nothing of a 32-bit
        # runtime needs to be installed for the host.
        # shellcheck disable=SC2086
        cmake -S . -B "$dir" $common \
            -DCMAKE_C_COMPILER=$m32_triplet-gcc -DCMAKE_CXX_COMPILER=$m32_triplet-g++ \
            -DCMAKE_C_FLAGS=-m32 -DCMAKE_CXX_FLAGS=-m32 \
            "-DCMAKE_EXE_LINKER_FLAGS=$m32_exe_flags" "-DCMAKE_SHARED_LINKER_FLAGS=$m32_rpath" >/dev/null
        ;;
    *)
        echo "portability: unknown build '$build' (libcxx, m32)" >&2
        exit 1
        ;;
    esac
    cmake --build "$dir" -j "$jobs"

    # The build really is what it claims to be.
    lib=$dir/libKYR_Portability.so
    case $build in
    libcxx)
        if ! readelf -d "$lib" | grep -q 'libc++\.so'; then
            echo "FAIL $lib does not link libc++" >&2
            exit 1
        fi
        if readelf -d "$lib" | grep -q 'libstdc++'; then
            echo "FAIL $lib links libstdc++ as well" >&2
            exit 1
        fi
        ;;
    m32)
        if ! readelf -h "$lib" | grep -q 'ELF32'; then
            echo "FAIL $lib is not a 32-bit library" >&2
            exit 1
        fi
        ;;
    esac

    # shellcheck disable=SC2086
    ctest --test-dir "$dir" -j "$jobs" --output-on-failure --no-tests=error ${KYR_PORTABILITY_CTEST_ARGS:-}

    if [ "$build" = m32 ]; then
        # dump() prints this platform's sizes: 4-byte pointers, and a slot
        # exactly as large as a record.
        probe=$dir/dump_probe
        cat >"$probe.cpp" <<'EOF'
#include "Port_ThrMutexImp.h"
int main() { Port_ThrMutexImp::mCache.dump(); }
EOF
        # shellcheck disable=SC2086
        $m32_triplet-g++ -m32 -std=c++17 -Iinclude -Isrc "$probe.cpp" -o "$probe" -L"$dir" -lKYR_Portability -pthread \
            $m32_exe_flags
        first=$(LD_LIBRARY_PATH=$dir "$probe" | head -n 1)
        echo "32-bit dump(): $first"
        record=$(echo "$first" | sed -n "s/.*sizeof Port_ThrMutexImp = '\([0-9]*\)'.*/\1/p")
        case $first in
        "sizeof void* = '4', sizeof Port_ThrMutexImp = '$record', sizeof mArray[0] = '$record'") ;;
        *)
            echo "FAIL 32-bit dump() does not print 4-byte pointers and equal record and slot sizes" >&2
            exit 1
            ;;
        esac
    fi
done
echo "=== portability builds passed: $builds"
