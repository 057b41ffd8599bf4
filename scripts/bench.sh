#!/usr/bin/env bash
# Builds in Release and runs the benchmarks. Extra arguments go to the
# benchmark binary (e.g. --benchmark_filter=ListWorkflows).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C build-release nalto_bench
exec build-release/bin/nalto_bench --benchmark_counters_tabular=true "$@"
