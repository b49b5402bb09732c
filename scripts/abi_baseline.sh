#!/bin/sh
# Regenerates the committed ABI baseline abi/KYR_Portability.abi from a fresh
# optimized build with debug information (g++, the library alone), with the
# abidw options tests/portability/check_abi.sh uses. Run it when the ABI
# changes on purpose, and commit the result with the change.
#
#   scripts/abi_baseline.sh [BUILD_DIR]      (default: build/abi-baseline)
set -eu
cd "$(dirname "$0")/.."
build=${1:-build/abi-baseline}

command -v abidw >/dev/null || { echo "abidw not found: apt-get install -y abigail-tools" >&2; exit 1; }

cmake -S . -B "$build" -G Ninja \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ \
    -DKYR_PORTABILITY_BUILD_TESTS=OFF \
    -DKYR_PORTABILITY_BUILD_EXAMPLES=OFF \
    -DKYR_PORTABILITY_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build "$build" --target KYR_Portability

mkdir -p abi
abidw --no-corpus-path --no-comp-dir-path --short-locs --type-id-style hash \
    --out-file abi/KYR_Portability.abi "$build/libKYR_Portability.so"
echo "wrote abi/KYR_Portability.abi ($(grep -c '<elf-symbol ' abi/KYR_Portability.abi) symbols)"
