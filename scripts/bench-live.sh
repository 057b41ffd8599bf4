#!/usr/bin/env bash
# The change feed on vault v1000 (1,000 projects, 100 workflows), measured
# from outside (bench/tools/live_bench.py): RSS before and with all watches,
# idle CPU with a client on /api/changes, and a burst of 1,000 comments
# files rewritten by another program until each has reached the client.
#
#   scripts/bench-live.sh
#
# Environment: BENCH_VAULT (default build-release/bench/v1000, generated when
# missing; the burst rewrites its comments files, adding a blank line),
# BENCH_BIN (default build/bin), BENCH_OPERATOR_PORT, BENCH_BUILDER_PORT,
# BENCH_IDLE_SECONDS (default 20).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
BIN=${BENCH_BIN:-$ROOT/build/bin}
VAULT=${BENCH_VAULT:-$ROOT/build-release/bench/v1000}
OPERATOR_PORT=${BENCH_OPERATOR_PORT:-28775}
BUILDER_PORT=${BENCH_BUILDER_PORT:-28776}
IDLE=${BENCH_IDLE_SECONDS:-20}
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
mkdir -p "$WORK/home/.config/workflow-operator"
printf '#!/bin/sh\necho "2.0.0 (Claude Code)"\n' >"$WORK/claude"
chmod +x "$WORK/claude"
cat >"$WORK/home/.config/workflow-operator/config.json" <<JSON
{
  "claude_binary": "$WORK/claude",
  "vault_root": "$VAULT",
  "display_name": "Bench"
}
JSON
export HOME=$WORK/home
export WORKFLOW_BUILDER_SHARED_FOLDER=$VAULT
export WORKFLOW_OPERATOR_API_PORT=$OPERATOR_PORT
export WORKFLOW_BUILDER_API_PORT=$BUILDER_PORT

wait_port() {
  for _ in $(seq 200); do
    curl -s -o /dev/null "http://127.0.0.1:$1$2" && return 0
    sleep 0.05
  done
  echo "no answer on $1" >&2
  return 1
}

"$BIN/workflow-operator" --headless >"$WORK/operator.log" 2>&1 &
operator_pid=$!
PIDS+=("$operator_pid")
wait_port "$OPERATOR_PORT" /api/settings
sleep 1
echo "== workflow-operator (projects and workflows), $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
/usr/bin/python3 bench/tools/live_bench.py "$OPERATOR_PORT" "$operator_pid" "$VAULT" --burst 1000 --idle "$IDLE"

"$BIN/workflow-builder" --headless >"$WORK/builder.log" 2>&1 &
builder_pid=$!
PIDS+=("$builder_pid")
wait_port "$BUILDER_PORT" /api/health
sleep 1
echo "== workflow-builder (workflows), no burst"
/usr/bin/python3 bench/tools/live_bench.py "$BUILDER_PORT" "$builder_pid" "$VAULT" --burst 0 --idle "$IDLE"
