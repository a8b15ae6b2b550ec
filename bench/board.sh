#!/usr/bin/env bash
# The board's view (bench/board.py): counts per unit of work and CPU time
# per MiB over a link shaped to 100 Mbit/s, beside nginx, lighttpd, h2o and
# node ws. Built as bench/run.sh builds the service, but with its storage
# folder on a disk file system, as the device's is (not tmpfs). Needs root
# for the network namespace of the shaped link.
#
#   bench/board.sh                    both parts (about 10 minutes)
#   bench/board.sh --only counts      some of: counts link
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BENCH_BUILD:-build-board}
bash scripts/bench-setup.sh "$(realpath -m "$build")/node"
dir=$(mktemp -d /var/tmp/tq-board.XXXXXX)
trap 'rm -rf "$dir"' EXIT
port=18181
# Without mDNS: a benchmark sends nothing to the machine's interfaces.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=MinSizeRel \
  -DTQ_BUILD_TESTS=OFF -DTQ_BUILD_BENCH=ON -DDEVICE_MDNS=0 \
  -DDEVICE_DIR="$dir" -DDEVICE_LISTEN_URL="http://127.0.0.1:$port" -DDEVICE_MAX_CONNS_PER_ADDR=0 \
  -DDEVICE_MAX_WS_PER_ADDR=0 -DDEVICE_MAX_RUNS_PER_ADDR=0 >/dev/null
cmake --build "$build" --target device-service bench_load >/dev/null
ulimit -n 8192 2>/dev/null || true
python3 bench/board.py --build "$build" --dir "$dir" --port "$port" \
  --json "$build/board-results.json" "$@"
