#!/usr/bin/env bash
# Builds the fuzz harnesses (libFuzzer with the address and undefined-behaviour
# sanitizers, so Clang) in build-fuzz/ and runs each one for SECONDS (60 by
# default) from its seed corpus, fuzz/corpus/<harness>/:
#
#   scripts/fuzz.sh [SECONDS] [HARNESS...]
#
# The harnesses run one after the other. What they add to their corpus goes
# to build-fuzz/fuzz-out/<harness>/corpus, never into the committed seeds; a
# failing input is kept as build-fuzz/fuzz-out/<harness>/crash-* and the log
# as build-fuzz/fuzz-out/<harness>.log. Replay one with
# `build-fuzz/bin/<harness> <file>`. Prints the executions of each harness and
# exits non-zero when any harness found a fault.
set -euo pipefail
cd "$(dirname "$0")/.."
SECONDS_EACH="${1:-60}"
shift || true
ALL=(beneath_fuzz comments_fuzz conflict_copy_fuzz frontmatter_fuzz json_util_fuzz search_query_fuzz url_fuzz wire_fuzz
  yaml_fuzz)
if [ "$#" -gt 0 ]; then HARNESSES=("$@"); else HARNESSES=("${ALL[@]}"); fi

FUZZ_BUILD_DIR="${FUZZ_BUILD_DIR:-build-fuzz}"
launcher=()
if command -v ccache >/dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
cmake -S . -B "$FUZZ_BUILD_DIR" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DNALTO_WERROR=ON -DNALTO_BUILD_FUZZERS=ON "${launcher[@]}" \
  -DNALTO_BUILD_TESTS=OFF -DNALTO_BUILD_BENCH=OFF -DNALTO_BUILD_FRONTENDS=OFF -DNALTO_WITH_WINDOW=OFF >/dev/null
ninja -C "$FUZZ_BUILD_DIR" "${HARNESSES[@]}"

out="$FUZZ_BUILD_DIR/fuzz-out"
failed=()
printf '%-18s %12s %10s %s\n' harness executions 'execs/s' result
for h in "${HARNESSES[@]}"; do
  mkdir -p "$out/$h/corpus"
  log="$out/$h.log"
  result=ok
  # The first folder receives new inputs; the seeds are only read.
  if ! "$FUZZ_BUILD_DIR/bin/$h" "$out/$h/corpus" "fuzz/corpus/$h" -max_total_time="$SECONDS_EACH" \
    -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$out/$h/" >"$log" 2>&1; then
    result="FAILED (see $log)"
    failed+=("$h")
  fi
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  printf '%-18s %12s %10s %s\n' "$h" "${execs:--}" "${rate:--}" "$result"
done
if [ "${#failed[@]}" -gt 0 ]; then
  for h in "${failed[@]}"; do
    echo "== $h" >&2
    grep -A30 -m1 -E '^==[0-9]+==ERROR|runtime error|deadly signal|^[a-z].*: ' "$out/$h.log" | head -60 >&2 || tail -40 "$out/$h.log" >&2
  done
  exit 1
fi
