#!/usr/bin/env bash
# Installs what the benchmarks need (bench/run.sh calls it): the peer servers
# and load tools from Debian's archive, and node's `ws` package from npm into
# the benchmark build folder given as the first argument. Idempotent.
set -euo pipefail
node_prefix=${1:?usage: bench-setup.sh NODE_PREFIX}

SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi

packages=(
  build-essential cmake ninja-build libbenchmark-dev
  wrk nginx-light lighttpd lighttpd-mod-webdav h2o socat util-linux iproute2 python3
  valgrind strace
)
# node itself only when the machine has none.
command -v node >/dev/null || packages+=(nodejs)
command -v npm >/dev/null || packages+=(npm)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ "${#missing[@]}" -gt 0 ]; then
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

if [ ! -f "$node_prefix/node_modules/ws/package.json" ]; then
  mkdir -p "$node_prefix"
  npm install --prefix "$node_prefix" --no-audit --no-fund --silent ws@8
fi
