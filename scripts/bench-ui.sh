#!/usr/bin/env bash
# The web front-ends' budgets: initial JavaScript (gzipped) of each app, and
# the page timings measured in headless Chromium against the real services
# (first meaningful paint, long tasks while typing, streaming and filtering).
# Builds what is missing first; prints one line per figure.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C build workflow-builder workflow-operator frontends
node scripts/bundle-size.mjs
NALTO_BIN_DIR="$PWD/build/bin" npx playwright test -c playwright.perf.config.ts "$@"
