#!/usr/bin/env bash
# The Quick start's first command: builds the library and the demo program
# alone (no tests, no benchmarks), optimized, with CMake's default generator,
# and runs the demo. Needs a C++17 compiler, CMake and make; as root it
# installs whichever of them is missing (scripts/install_deps.sh demo),
# without root it names what is missing. Warnings do not fail this build:
# it runs with whatever compiler a newcomer has, and the project's own
# builds already treat the demo's warnings as errors.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install_deps.sh demo
build=build/demo
cmake -S . -B "$build" -G "Unix Makefiles" -DCMAKE_BUILD_TYPE=Release \
    -DKYR_PORTABILITY_BUILD_TESTS=OFF -DKYR_PORTABILITY_BUILD_BENCHMARKS=OFF \
    -DKYR_PORTABILITY_BUILD_EXAMPLES=ON >/dev/null
cmake --build "$build" --target demo -j "$(nproc 2>/dev/null || echo 2)"
"./$build/examples/demo"
