#!/usr/bin/env bash
# Builds the Debian package: a Release build of the two apps, the window
# module and the front-ends in build-pkg/ (or $BUILD_DIR), packed by CPack.
# Prints the path of the .deb; install it with `apt-get install ./<file>.deb`.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
BUILD_DIR="${BUILD_DIR:-build-pkg}"
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DNALTO_BUILD_TESTS=OFF -DNALTO_BUILD_BENCH=OFF >/dev/null
ninja -C "$BUILD_DIR"
for page in apps/builder/frontend/dist/index.html apps/operator/frontend/dist/index.html; do
  if [ ! -f "$page" ]; then
    echo "package.sh: $page is missing; the front-ends were not built (is npm installed?)" >&2
    exit 1
  fi
done
(cd "$BUILD_DIR" && cpack -G DEB >&2)
ls "$PWD/$BUILD_DIR"/nalto-workflows_*.deb
