#!/usr/bin/env bash
# The HTTP benchmark: both release executables served headless over a
# generated vault of 1,000 projects on 100 workflows (8 stages, 3 versions
# each), measured from outside as a client sees them.
#
#   scripts/bench-http.sh            # a few minutes; prints one table
#
# Per endpoint: the median (and 90th percentile) of sequential GETs on one
# kept-alive connection and the throughput of 8 connections (wrk). Per
# app: exec to the first 200 (builder /api/health, operator /api/settings),
# idle RSS, RSS after the load (the operator's after a second round too).
# The listings are compared with the floor of their files: opening, reading
# and closing every file the answer needs, once, in C (bench/tools/readfloor.c),
# in the same run.
#
# Environment: BENCH_VAULT (default build-release/bench/v1000, generated when
# missing), BENCH_WRK_SECONDS (default 5), BENCH_BUILDER_PORT / BENCH_OPERATOR_PORT,
# BENCH_BIN (executables already built elsewhere; default: build-release/bin,
# built here in Release).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
bash scripts/install-deps.sh
if [ -z "${BENCH_BIN:-}" ]; then
  cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  nice ninja -C build-release -j2 workflow-builder workflow-operator >/dev/null
fi
BIN=${BENCH_BIN:-$ROOT/build-release/bin}
VAULT=${BENCH_VAULT:-$ROOT/build-release/bench/v1000}
WRK_SECONDS=${BENCH_WRK_SECONDS:-5}
BUILDER_PORT=${BENCH_BUILDER_PORT:-28766}
OPERATOR_PORT=${BENCH_OPERATOR_PORT:-28765}
WORK=$(mktemp -d)
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT

if [ ! -d "$VAULT/workflows" ]; then
  echo "Generating $VAULT ..." >&2
  /usr/bin/python3 bench/tools/gen_vault.py "$VAULT" --projects 1000 --workflows 100 --stages 8 --seed 1 >&2
fi
cc -O2 -o "$WORK/readfloor" bench/tools/readfloor.c
c++ -O2 -std=c++17 -o "$WORK/http_probe" bench/tools/http_probe.cc
PROBE=$WORK/http_probe

# ---- the floors: the files each listing needs, each once ----
ls -d "$VAULT"/workflows/*/workflow.md "$VAULT"/workflows/*/stages/*.md >"$WORK/builder-list.txt"
{
  ls -d "$VAULT"/projects/*/index.md
  sed -n 's/^workflow_ref: *\([a-z0-9-]*\)@\(v[0-9]*\) *$/\1 \2/p' "$VAULT"/projects/*/index.md | sort -u |
    while read -r id version; do
      # The generator pins a few projects to versions that do not exist.
      if [ -f "$VAULT/workflows/$id/versions/$version/workflow.md" ]; then
        ls -d "$VAULT/workflows/$id/versions/$version/workflow.md" "$VAULT/workflows/$id/versions/$version"/stages/*.md
      fi
    done
} >"$WORK/operator-list.txt"
floor_ms() { "$WORK/readfloor" "$1" 21 | sed 's/.*"median_ms": \([0-9.]*\).*/\1/'; }

# ---- the two services, headless ----
# The operator checks its `claude` at start-up (`claude --version`) before it
# accepts requests; a stand-in that answers at once keeps the CLI's own
# start-up time out of the service's.
mkdir -p "$WORK/home/.config/workflow-operator"
printf '#!/bin/sh\necho "2.0.0 (Claude Code)"\n' >"$WORK/claude"
chmod +x "$WORK/claude"
cat >"$WORK/home/.config/workflow-operator/config.json" <<EOF
{
  "claude_binary": "$WORK/claude",
  "vault_root": "$VAULT",
  "display_name": "Bench"
}
EOF
export HOME=$WORK/home
export WORKFLOW_BUILDER_SHARED_FOLDER=$VAULT
export WORKFLOW_BUILDER_API_PORT=$BUILDER_PORT
export WORKFLOW_OPERATOR_API_PORT=$OPERATOR_PORT

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
# Resident memory, MB, with its private part (the heap and stacks; the rest
# is the executable's and libraries' pages) in brackets.
rss_mb() { awk '/^VmRSS/ {r = $2} /^RssAnon/ {a = $2} END {printf "%.1f (%.1f)", r / 1024, a / 1024}' "/proc/$1/status"; }

# Starts an app five times; sets START_MS to the median ms from exec to the
# first 200 on `path` and leaves the last start running (its pid in
# SERVICE_PID).
start_service() {
  local port=$1 path=$2 exe=$3 times=()
  for i in 1 2 3 4 5; do
    read -r pid ms < <("$PROBE" start "$port" "$path" "$BIN/$exe" --headless)
    times+=("$ms")
    if [ "$i" -lt 5 ]; then
      kill "$pid"
      while kill -0 "$pid" 2>/dev/null; do sleep 0.05; done
    fi
  done
  SERVICE_PID=$pid
  PIDS+=("$pid")
  START_MS=$(printf '%s\n' "${times[@]}" | median)
}

wrk_rps() {
  wrk -t2 -c8 -d"${WRK_SECONDS}s" "http://127.0.0.1:$1$2" | awk '/^Requests\/sec/ {printf "%.0f", $2}'
}

rows=()
row() { rows+=("$(printf '%-44s %10s %10s %10s %9s %8s' "$@")"); }

measure() {  # port path count floor_ms
  local port=$1 path=$2 count=$3 floor=${4:-} seq p50 p90 rps ratio="" floor_col=""
  seq=$("$PROBE" seq "$port" "$path" "$count")
  p50=${seq% *}
  p90=${seq#* }
  rps=$(wrk_rps "$port" "$path")
  if [ -n "$floor" ]; then
    floor_col=$floor
    ratio=$(awk -v a="$p50" -v b="$floor" 'BEGIN {printf "%.1fx", a / b}')
  fi
  row "GET $path" "$p50" "$p90" "$rps" "$floor_col" "$ratio"
}

workflows=("$VAULT"/workflows/*/)
projects=("$VAULT"/projects/*/)
workflow_id=$(basename "${workflows[0]}")
slug=$(basename "${projects[0]}")

start_service "$BUILDER_PORT" /api/health workflow-builder
builder_start=$START_MS
builder_pid=$SERVICE_PID
sleep 1
builder_idle=$(rss_mb "$builder_pid")
# The operator has no health endpoint: its settings answer from memory.
start_service "$OPERATOR_PORT" /api/settings workflow-operator
operator_start=$START_MS
operator_pid=$SERVICE_PID
sleep 1
operator_idle=$(rss_mb "$operator_pid")

mcp_times=()
for i in 1 2 3 4 5; do mcp_times+=("$("$PROBE" mcp "$BIN/workflow-operator" --permission-mcp)"); done
mcp_ms=$(printf '%s\n' "${mcp_times[@]}" | median)

builder_floor=$(floor_ms "$WORK/builder-list.txt")
operator_floor=$(floor_ms "$WORK/operator-list.txt")

# The listings first: their answers under load take longest to drain, and
# the memory is read once everything has been answered.
measure "$BUILDER_PORT" /api/workflows 50 "$builder_floor"
measure "$BUILDER_PORT" "/api/workflows/$workflow_id" 500
measure "$BUILDER_PORT" /api/health 500
measure "$OPERATOR_PORT" /api/projects 30 "$operator_floor"
measure "$OPERATOR_PORT" "/api/projects/$slug" 200
measure "$OPERATOR_PORT" "/api/projects/$slug/conflicts" 500
measure "$OPERATOR_PORT" "/api/projects/$slug/comments" 500
measure "$OPERATOR_PORT" "/api/projects/$slug/events" 500
measure "$OPERATOR_PORT" /api/settings 500

# wrk stops sending at its deadline; the answers still queued finish first.
sleep 3
builder_loaded=$(rss_mb "$builder_pid")
operator_loaded=$(rss_mb "$operator_pid")

# The same load once more: what the first round left must be what the
# service keeps, not the start of a climb.
for path in /api/projects "/api/projects/$slug/comments" "/api/projects/$slug/events" /api/settings; do
  wrk_rps "$OPERATOR_PORT" "$path" >/dev/null
done
sleep 3
operator_loaded_again=$(rss_mb "$operator_pid")

# A burst of the most expensive answer: 50 clients at once, each fetching the
# project list five times. Peak RSS during the burst (VmHWM), and RSS once
# it is over.
burst_start=$(date +%s%N)
for c in $(seq 50); do
  (for r in 1 2 3 4 5; do curl -s -o /dev/null "http://127.0.0.1:$OPERATOR_PORT/api/projects"; done) &
done
wait
burst_s=$(awk -v a="$burst_start" -v b="$(date +%s%N)" 'BEGIN {printf "%.1f", (b - a) / 1e9}')
burst_peak=$(awk '/^VmHWM/ {printf "%.1f", $2/1024}' "/proc/$operator_pid/status")
sleep 1
burst_after=$(rss_mb "$operator_pid")

echo "vault: $VAULT ($(wc -l <"$WORK/builder-list.txt") builder list files, $(wc -l <"$WORK/operator-list.txt") operator list files)"
echo "machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg); wrk -t2 -c8 -d${WRK_SECONDS}s; times in ms"
echo
printf '%-44s %10s %10s %10s %9s %8s\n' "endpoint" "seq p50" "seq p90" "req/s (8)" "floor" "/floor"
printf '%s\n' "${rows[@]}"
echo
printf '%-20s %16s %14s %16s\n' "app (headless)" "exec->first 200" "idle RSS MB" "RSS after load"
printf '%-20s %16s %14s %16s\n' "" "" "(private)" "(private)"
printf '%-20s %16s %14s %16s\n' workflow-builder "$builder_start" "$builder_idle" "$builder_loaded"
printf '%-20s %16s %14s %16s\n' workflow-operator "$operator_start" "$operator_idle" "$operator_loaded"
echo "workflow-operator, the same operator load once more: RSS after ${operator_loaded_again} MB"
echo "workflow-operator, 50 clients x 5 GET /api/projects at once: ${burst_s} s, peak RSS ${burst_peak} MB, RSS after ${burst_after} MB"
echo
echo "workflow-operator --permission-mcp: exec -> answer to initialize ${mcp_ms} ms (median of 5)"
