#!/usr/bin/env bash
# Installs what is missing, builds everything with warnings as errors, checks
# the lock annotations with Clang, runs the fuzz harnesses briefly, and runs
# every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
BUILD_DIR="${BUILD_DIR:-build}"
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNALTO_WERROR=ON >/dev/null
ninja -C "$BUILD_DIR"

# The lock annotations (core/thread_annotations.h) are checked by Clang's
# thread-safety analysis: the libraries and both application libraries are
# compiled (not linked into programs, no optimisation, no debug information)
# with its findings as errors.
CLANG_BUILD_DIR="${CLANG_BUILD_DIR:-build-clang}"
cmake -S . -B "$CLANG_BUILD_DIR" -G Ninja -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-O0 \
  -DCMAKE_CXX_FLAGS="-Wthread-safety -Werror=thread-safety" \
  -DNALTO_BUILD_TESTS=OFF -DNALTO_BUILD_BENCH=OFF -DNALTO_BUILD_FRONTENDS=OFF -DNALTO_WITH_WINDOW=OFF >/dev/null
ninja -C "$CLANG_BUILD_DIR" builder_app operator_app

# The fuzz harnesses (libFuzzer, with the address and undefined-behaviour
# sanitizers) each run a short, bounded time from the committed seed corpus
# (build-fuzz/; scripts/fuzz.sh without an argument runs each a minute).
FUZZ_BUILD_DIR="${FUZZ_BUILD_DIR:-build-fuzz}" bash scripts/fuzz.sh "${FUZZ_SECONDS:-10}"

cd "$BUILD_DIR"
ctest --output-on-failure --timeout 600 -j2 "$@"
