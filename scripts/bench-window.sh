#!/usr/bin/env bash
# The window benchmark: each app started as a user starts it (its window,
# under a private Xvfb), showing its home screen on vault v1000 (1,000
# projects on 100 workflows, as scripts/bench-http.sh generates it).
#
#   scripts/bench-window.sh                      # the executables of build/bin
#   BENCH_BEFORE_BIN=/elsewhere/bin scripts/bench-window.sh   # and another build, same run
#
# Per app and build, the median of BENCH_RUNS starts (default 3):
#   - exec to "committed", "first-paint" and "finished", as the window module
#     reports them ($NALTO_WINDOW_TIMING, see src/window/window_gtk.cc; a
#     build without the hook shows "-");
#   - the total PSS of the app and every process it started (the web
#     engine's web and network processes), from /proc/<pid>/smaps_rollup, at
#     each of BENCH_PSS_AT seconds after exec (default "8 20": the engine
#     gives memory back on its own schedule once the page is shown), and the
#     total private memory (USS) at the last of them, which other programs
#     mapping the same libraries do not change as they change PSS; per
#     process, the PSS of the last run at the last point.
# The load average is printed with the figures: the machine may be shared.
#
# Environment: BENCH_BIN (default build/bin), BENCH_BEFORE_BIN (optional),
# BENCH_VAULT (default build-release/bench/v1000, generated when missing),
# BENCH_DIST_ROOT (the tree whose apps/*/frontend/dist both builds show;
# default this one), BENCH_RUNS, BENCH_PSS_AT, BENCH_APPS (default
# "builder operator").
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
BIN=${BENCH_BIN:-$ROOT/build/bin}
BEFORE_BIN=${BENCH_BEFORE_BIN:-}
VAULT=${BENCH_VAULT:-$ROOT/build-release/bench/v1000}
DIST_ROOT=${BENCH_DIST_ROOT:-$ROOT}
RUNS=${BENCH_RUNS:-3}
PSS_AT=${BENCH_PSS_AT:-8 20}
APPS=${BENCH_APPS:-builder operator}
WORK=$(mktemp -d)
XVFB_PID=""
APP_PID=""

cleanup() {
  if [ -n "$APP_PID" ]; then kill -TERM "$APP_PID" 2>/dev/null || true; fi
  if [ -n "$XVFB_PID" ]; then kill "$XVFB_PID" 2>/dev/null || true; fi
  rm -rf "$WORK"
}
trap cleanup EXIT

for app in $APPS; do
  if [ ! -f "$DIST_ROOT/apps/$app/frontend/dist/index.html" ]; then
    echo "No front-end at $DIST_ROOT/apps/$app/frontend/dist: build the target 'frontends' or set BENCH_DIST_ROOT" >&2
    exit 1
  fi
done
if [ ! -d "$VAULT/workflows" ]; then
  echo "Generating $VAULT ..." >&2
  /usr/bin/python3 bench/tools/gen_vault.py "$VAULT" --projects 1000 --workflows 100 --stages 8 --seed 1 >&2
fi

# A private X server; -displayfd picks a free display number.
Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp 3>"$WORK/display" 2>/dev/null &
XVFB_PID=$!
for _ in $(seq 100); do
  [ -s "$WORK/display" ] && break
  sleep 0.05
done
[ -s "$WORK/display" ] || { echo "Xvfb did not start" >&2; exit 1; }
export DISPLAY=":$(head -1 "$WORK/display")"
# As the window tests run: no accessibility bus, no settings daemon.
export NO_AT_BRIDGE=1 GSETTINGS_BACKEND=memory

# The operator's configuration: the vault, and a `claude` that answers its
# start-up check at once.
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

# The app's process and all its descendants.
tree_pids() {
  local pids=("$1") i=0 child
  while [ $i -lt ${#pids[@]} ]; do
    for child in $(cat /proc/"${pids[$i]}"/task/*/children 2>/dev/null); do pids+=("$child"); done
    i=$((i + 1))
  done
  echo "${pids[@]}"
}

# "<comm> <pss kB> <uss kB>" per process of the tree.
pss_lines() {
  local pid
  for pid in $(tree_pids "$1"); do
    local line comm
    line=$(awk '/^Pss:/ {p = $2} /^Private_(Clean|Dirty):/ {u += $2} END {if (p != "") print p, u}' \
      /proc/"$pid"/smaps_rollup 2>/dev/null || true)
    comm=$(cat /proc/"$pid"/comm 2>/dev/null || true)
    [ -n "$line" ] && echo "$comm $line"
  done
}

median() { sort -n | awk '{a[NR] = $1} END {if (NR == 0) print "-"; else print a[int((NR + 1) / 2)]}'; }

# One start: prints "committed_ms first_paint_ms finished_ms pss_kB_at_each_point... uss_kB"
# and leaves the per-process lines of the last point in $WORK/procs.
one_start() {
  local bin=$1 app=$2 exe log=$WORK/app.log
  if [ "$app" = builder ]; then exe=workflow-builder; else exe=workflow-operator; fi
  local start_ns
  start_ns=$(date +%s%N)
  env HOME="$WORK/home" \
    WORKFLOW_BUILDER_SHARED_FOLDER="$VAULT" \
    WORKFLOW_BUILDER_FRONTEND_DIST="$DIST_ROOT/apps/builder/frontend/dist" \
    WORKFLOW_OPERATOR_FRONTEND_DIST="$DIST_ROOT/apps/operator/frontend/dist" \
    NALTO_WINDOW_TIMING=1 \
    "$bin/$exe" >"$log" 2>&1 &
  APP_PID=$!
  local at pss=""
  for at in $PSS_AT; do
    local due_ns=$((start_ns + at * 1000000000)) now_ns
    now_ns=$(date +%s%N)
    if [ "$now_ns" -lt "$due_ns" ]; then sleep "$(awk -v n=$((due_ns - now_ns)) 'BEGIN {printf "%.3f", n / 1e9}')"; fi
    pss_lines "$APP_PID" >"$WORK/procs"
    pss+="$(awk '{s += $2} END {print s + 0}' "$WORK/procs") "
  done
  local uss
  uss=$(awk '{s += $3} END {print s + 0}' "$WORK/procs")
  kill -TERM "$APP_PID" 2>/dev/null || true
  wait "$APP_PID" 2>/dev/null || true
  APP_PID=""
  local event out=""
  for event in committed first-paint finished; do
    local ns
    ns=$(awk -v e="$event" '$1 == "nalto-window-timing" && $2 == e {print $3; exit}' "$log")
    if [ -n "$ns" ]; then out+="$(((ns - start_ns) / 1000000)) "; else out+="- "; fi
  done
  echo "$out$pss$uss"
}

printf 'load average before: %s\n' "$(cut -d' ' -f1-3 /proc/loadavg)"
header=$(printf '%-7s %-9s %9s %11s %9s' build app committed first-paint finished)
for at in $PSS_AT; do header+=$(printf ' %9s' "PSS@${at}s"); done
header+=$(printf ' %8s  %s' "USS" "PSS per process at the last point, MB")
echo "$header"
for label in after before; do
  if [ "$label" = after ]; then bin=$BIN; else bin=$BEFORE_BIN; fi
  [ -n "$bin" ] || continue
  for app in $APPS; do
    : >"$WORK/runs"
    for _ in $(seq "$RUNS"); do one_start "$bin" "$app" >>"$WORK/runs"; done
    col() { awk -v c="$1" '{print $c}' "$WORK/runs" | grep -v '^-$' | median; }
    mb() { awk '{ if ($1 == "-") print "-"; else printf "%.1f\n", $1 / 1024 }'; }
    row=$(printf '%-7s %-9s %9s %11s %9s' "$label" "$app" "$(col 1)" "$(col 2)" "$(col 3)")
    c=4
    for _ in $PSS_AT; do
      row+=$(printf ' %9s' "$(col $c | mb)")
      c=$((c + 1))
    done
    row+=$(printf ' %8s  ' "$(col $c | mb)")
    row+=$(awk '{printf "%s %.1f; ", $1, $2 / 1024}' "$WORK/procs")
    echo "$row"
  done
done
printf 'load average after: %s\n' "$(cut -d' ' -f1-3 /proc/loadavg)"
