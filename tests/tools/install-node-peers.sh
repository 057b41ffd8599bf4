#!/usr/bin/env bash
# Installs npm packages that the runner tests talk to (a real MCP client
# library, the real claude CLI) into a cache folder, one prefix per package
# and version:
#
#   install-node-peers.sh <cache-dir> <name>@<version> [<name>@<version> ...]
#
# Prints, one a line, the prefix folder of each package in argument order
# (the package itself is <prefix>/node_modules/<name>). Idempotent and fast
# when a package is already there: the npm registry is only asked for what is
# missing. Concurrent runs are serialised by a lock file in the cache folder.
# Exits non-zero when an install fails.
set -euo pipefail

if [ $# -lt 2 ]; then
  echo "usage: $0 <cache-dir> <name>@<version>..." >&2
  exit 2
fi

cache_dir=$1
shift
mkdir -p "$cache_dir"
exec 9>"$cache_dir/.install.lock"
flock 9

installed_version() {
  # $1 prefix, $2 name: the version in the installed package.json, or nothing.
  local manifest="$1/node_modules/$2/package.json"
  [ -f "$manifest" ] || return 0
  node -e 'process.stdout.write(String(require(process.argv[1]).version || ""))' "$manifest" 2>/dev/null || true
}

for spec in "$@"; do
  name=${spec%@*}
  version=${spec##*@}
  if [ -z "$name" ] || [ "$name" = "$spec" ] || [ -z "$version" ]; then
    echo "bad package spec '$spec' (want <name>@<version>)" >&2
    exit 2
  fi
  prefix="$cache_dir/$(printf '%s' "$name" | tr '/@' '__')-$version"
  if [ "$(installed_version "$prefix" "$name")" != "$version" ] || [ ! -f "$prefix/.complete" ]; then
    echo "installing $spec into $prefix" >&2
    rm -rf "$prefix"
    mkdir -p "$prefix"
    printf '{"name": "node-peer", "private": true}\n' >"$prefix/package.json"
    if ! npm install --prefix "$prefix" --no-audit --no-fund --no-update-notifier \
        --loglevel=error --save-exact "$spec" >&2; then
      echo "npm install of $spec failed" >&2
      rm -rf "$prefix"
      exit 1
    fi
    if [ "$(installed_version "$prefix" "$name")" != "$version" ]; then
      echo "npm install of $spec left no package $name $version" >&2
      exit 1
    fi
    touch "$prefix/.complete"
  fi
  printf '%s\n' "$prefix"
done
