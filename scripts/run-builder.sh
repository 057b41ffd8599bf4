#!/usr/bin/env bash
# Installs what is missing, builds, and starts the Workflow Builder with its
# page on http://127.0.0.1:${WORKFLOW_BUILDER_API_PORT:-8766}/ (open it in a
# browser; the API answers under /api).
#
# When no shared folder is configured (neither $WORKFLOW_BUILDER_SHARED_FOLDER
# nor ~/.config/workflow-builder/config.json), a demo shared folder with one
# example workflow is created and used, so the API answers at once.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C build workflow-builder frontends

if [ -z "${WORKFLOW_BUILDER_SHARED_FOLDER:-}" ] && [ ! -f "$HOME/.config/workflow-builder/config.json" ]; then
  demo="${XDG_DATA_HOME:-$HOME/.local/share}/workflow-builder/demo"
  if [ ! -d "$demo/workflows/client-onboarding" ]; then
    mkdir -p "$demo/workflows/client-onboarding/stages"
    cat > "$demo/workflows/client-onboarding/workflow.md" <<'MD'
---
id: client-onboarding
name: Client onboarding
description: Example workflow of the demo shared folder
schema_version: 1
capability_pack: documents
created: 2025-03-01 09:15:02
updated: 2025-03-04 16:40:11
stages:
- 01-intake.md
- 02-write-proposal.md
---
MD
    cat > "$demo/workflows/client-onboarding/stages/01-intake.md" <<'MD'
---
name: Intake
goal: Collect what the client needs
operator_inputs:
- key: client_name
  label: Client name
  type: short_text
  required: true
artifact_inputs: []
artifact_outputs:
- intake.md
gate: false
capability_pack_override: null
---

Summarise the intake call with {{inputs.client_name}} into intake.md.
MD
    cat > "$demo/workflows/client-onboarding/stages/02-write-proposal.md" <<'MD'
---
name: Write proposal
goal: ''
operator_inputs: []
artifact_inputs:
- intake.md
artifact_outputs:
- proposal.md
gate: true
capability_pack_override: null
---

Write the proposal from intake.md.
MD
  fi
  echo "Using the demo shared folder $demo" >&2
  export WORKFLOW_BUILDER_SHARED_FOLDER="$demo"
fi
exec build/bin/workflow-builder --browser
