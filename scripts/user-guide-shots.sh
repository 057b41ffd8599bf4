#!/usr/bin/env bash
# Regenerates the screenshots of the user's guide (docs/user-guide/*.png):
# the browser tests of both apps take them as they click through the real
# services, into $NALTO_SCREENSHOT_DIR. Only the pictures that
# docs/user-guide.md shows are kept. Exits non-zero when a test failed (the
# pictures taken before the failure are still copied, and the failure is
# named) or when the guide shows a picture that no test took. Commit the
# PNGs with the guide.
#
#   scripts/user-guide-shots.sh                    # builds the apps and front-ends in build/ first
#   NALTO_NO_BUILD=1 scripts/user-guide-shots.sh   # uses build/bin as it is
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR="${BUILD_DIR:-build}"
guide=docs/user-guide.md
out=docs/user-guide
if [ -z "${NALTO_NO_BUILD:-}" ]; then
  cmake -S . -B "$BUILD_DIR" -G Ninja >/dev/null
  ninja -C "$BUILD_DIR" workflow-builder workflow-operator frontends
fi

shots=$(mktemp -d)
trap 'rm -rf "$shots"' EXIT
status=0
NALTO_BIN_DIR="$PWD/$BUILD_DIR/bin" NALTO_SCREENSHOT_DIR="$shots" \
  npx playwright test tests/web/builder tests/web/operator || status=$?
if [ "$status" -ne 0 ]; then
  echo "user-guide-shots.sh: some browser tests failed (above); check the pictures they took" >&2
fi

mkdir -p "$out"
rm -f "$out"/*.png
for name in $(grep -o 'user-guide/[A-Za-z0-9_-]*\.png' "$guide" | sort -u); do
  if [ -f "$shots/$(basename "$name")" ]; then
    cp "$shots/$(basename "$name")" "$out/"
  else
    echo "user-guide-shots.sh: no test took $(basename "$name")" >&2
    status=1
  fi
done
echo "$(find "$out" -name '*.png' | wc -l) screenshots in $out/"
exit "$status"
