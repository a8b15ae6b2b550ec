#!/usr/bin/env bash
# Builds the simulated device for this machine and starts it in the
# foreground: the device service with its device folder in build/device (the
# browser interface in web_root/, stand-ins of the device's programs) on
# SIM_LISTEN_URL, port 81 of every IPv4 interface by default.
# Extra arguments are passed to CMake, for example
#   scripts/run.sh -DSIM_LISTEN_URL=http://0.0.0.0:8081
# (only root may listen on port 81).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
cmake --build build --target device-sim
url=$(sed -n 's/^SIM_LISTEN_URL:STRING=//p' build/CMakeCache.txt)
port=${url##*:}
if [ "$(id -u)" != 0 ] && [ "${port%%/*}" -lt 1024 ]; then
  echo "note: $url needs root; as another user pass -DSIM_LISTEN_URL=http://0.0.0.0:8081" >&2
fi
echo "simulated device: $url (device folder build/device)" >&2
exec build/app/device-sim
