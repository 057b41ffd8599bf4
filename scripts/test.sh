#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
BUILD_DIR="${BUILD_DIR:-build}"
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C "$BUILD_DIR"
cd "$BUILD_DIR"
# A test that fails is run once more before the run counts it as failed
# (timing-sensitive tests on a loaded machine); ctest still reports it.
ctest --output-on-failure --timeout 600 -j2 --repeat until-pass:2 "$@"
