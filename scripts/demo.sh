#!/usr/bin/env bash
# Builds the library (optimized) and runs the demo program.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install_deps.sh
cmake --preset release >/dev/null
cmake --build --preset release --target demo
./build/release/examples/demo
