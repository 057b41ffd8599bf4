#!/usr/bin/env bash
# Fetches the same set of answers (lists, workflows, versions, projects,
# comments, events, files, activity, refusals) from one build's two services
# over a copy of a vault, to compare two builds byte for byte after a
# refactor: compare-answers.sh <bin dir> <vault copy> <out dir>, then
# diff -r the two out dirs (the logs differ by their times only).
set -euo pipefail
BIN=$1; VAULT=$2; OUT=$3
mkdir -p "$OUT"
WORK=$(mktemp -d)
mkdir -p "$WORK/home/.config/workflow-operator"
printf '#!/bin/sh\necho "2.0.0 (Claude Code)"\n' >"$WORK/claude"; chmod +x "$WORK/claude"
cat >"$WORK/home/.config/workflow-operator/config.json" <<EOC
{"claude_binary": "$WORK/claude", "vault_root": "$VAULT", "display_name": "Bench"}
EOC
export HOME=$WORK/home WORKFLOW_BUILDER_SHARED_FOLDER=$VAULT WORKFLOW_BUILDER_API_PORT=28866 WORKFLOW_OPERATOR_API_PORT=28865
"$BIN/workflow-builder" --headless >"$OUT/builder.log" 2>&1 & BP=$!
"$BIN/workflow-operator" --headless >"$OUT/operator.log" 2>&1 & OP=$!
trap 'kill $BP $OP 2>/dev/null; rm -rf "$WORK"' EXIT
for i in $(seq 100); do curl -sf -o /dev/null http://127.0.0.1:28866/api/health && curl -sf -o /dev/null http://127.0.0.1:28865/api/settings && break; sleep 0.1; done
get() {  # port path name
  curl -s -D "$OUT/$3.head" -o "$OUT/$3.body" "http://127.0.0.1:$1$2"
  sed -i '/^[Dd]ate:/d' "$OUT/$3.head"
}
get 28865 /api/projects op-projects
get 28865 /api/workflows op-workflows
get 28866 /api/workflows b-workflows
i=0
for d in $(ls "$VAULT/workflows" | head -5); do
  get 28866 "/api/workflows/$d" "b-workflow-$d"
  get 28866 "/api/workflows/$d/versions" "b-versions-$d"
  get 28866 "/api/workflows/$d/versions/v1" "b-version-v1-$d"
  get 28865 "/api/workflows/$d/versions/v2" "op-version-v2-$d"
done
for s in $(ls "$VAULT/projects" | grep -v '^\.' | awk 'NR%97==1'); do
  get 28865 "/api/projects/$s" "op-project-$s"
  get 28865 "/api/projects/$s/comments" "op-comments-$s"
  get 28865 "/api/projects/$s/events" "op-events-$s"
  get 28865 "/api/projects/$s/files" "op-files-$s"
  get 28865 "/api/projects/$s/activity" "op-activity-$s"
done
# Refusals: unknown project, bad slug, unknown workflow, bad version
get 28865 /api/projects/nobody op-missing
get 28865 /api/projects/nobody/comments op-missing-comments
get 28866 /api/workflows/nobody b-missing
get 28866 /api/workflows/Bad_Id b-badid
get 28866 "/api/workflows/$(ls "$VAULT/workflows" | head -1)/versions/v99" b-missing-version
get 28865 "/api/workflows/$(ls "$VAULT/workflows" | head -1)/versions/v99" op-missing-version
# The vault copies live at different paths: name it the same in both.
sed -i "s#$VAULT#VAULT#g" "$OUT"/*.body
ls "$OUT" | wc -l
