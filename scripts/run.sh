#!/usr/bin/env bash
# Builds the device service for this machine and starts it in the foreground.
# Extra arguments are passed to CMake, for example -DDEVICE_LISTEN_URL=...
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
cmake --build build --target device-service
exec build/app/device-service
