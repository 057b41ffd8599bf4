#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need.
# Idempotent: packages already present are left alone and apt is only asked
# when something is missing.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config git
  # Checks the lock annotations (scripts/test.sh).
  clang
  libcpp-httplib-dev nlohmann-json3-dev libyaml-dev libpcre2-dev zlib1g-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  python3 python3-yaml python3-docx
  curl
  # The HTTP benchmark's load generator (scripts/bench-http.sh).
  wrk
  # The native window (GTK 3 + WebKitGTK); the window tests run it under a
  # virtual X server, read its pixels and close it through Xlib, and click
  # it through the XTEST extension.
  libgtk-3-dev libwebkit2gtk-4.1-dev libx11-dev libxtst-dev xvfb
  # The window's desktop notifications are tested on a private session bus
  # (dbus-daemon) against a stand-in notification service in Python
  # (tests/tools/fake_notifications.py, GLib's D-Bus through PyGObject).
  dbus-daemon python3-gi gir1.2-glib-2.0
  # The web front-ends' browser tests: Chromium for Playwright, and the
  # WebKitGTK driver for the engine the native window renders with.
  chromium webkit2gtk-driver
  # The Debian package (scripts/package.sh) and its checks: dpkg-shlibdeps
  # computes its Depends; the launchers, metainfo and package are validated.
  dpkg-dev desktop-file-utils appstream lintian
)
# Node.js builds the front-ends; a machine that has none gets Debian's.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  PACKAGES+=(nodejs npm)
fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "Installing: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
