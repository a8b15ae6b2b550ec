#!/usr/bin/env bash
# Installs, from Debian's archive, everything the build and the tests need.
# Idempotent: packages already present are not fetched again.
set -euo pipefail

SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi

packages=(
  build-essential cmake ninja-build pkg-config
  googletest libgtest-dev libgmock-dev
  clang-14 libclang-rt-14-dev
  g++-arm-linux-gnueabihf qemu-user-static musl-tools musl-dev:armhf
  python3 python3-websockets curl wget procps iproute2 gzip apache2-utils strace
  python3-pil python3-prometheus-client python3-zeroconf fonts-dejavu-core chromium
  shellcheck busybox systemd  # the checks of packaging/: lint, ash, the unit
)
# The browser tests run on Node: Debian's, unless a node is there already.
if ! command -v node >/dev/null 2>&1; then packages+=(nodejs npm); fi

missing=()
if ! dpkg --print-foreign-architectures | grep -qx armhf; then
  $SUDO dpkg --add-architecture armhf
  need_update=1
fi
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ "${#missing[@]}" -gt 0 ] || [ "${need_update:-0}" = 1 ]; then
  $SUDO apt-get update -qq
fi
if [ "${#missing[@]}" -gt 0 ]; then
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# playwright-core for the browser tests, from the lock file.
browser_tests="$(dirname "$0")/../tests/browser"
if [ ! -d "$browser_tests/node_modules" ]; then
  (cd "$browser_tests" && npm ci --no-audit --no-fund --loglevel=error)
fi
