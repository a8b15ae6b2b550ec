#!/usr/bin/env bash
# The benchmark command: installs what it needs (scripts/bench-setup.sh),
# builds the service the way the device is built (MinSizeRel, link-time
# optimisation, the device's log level and poll interval) except for its
# storage folder, a temporary folder on tmpfs, its limits of connections,
# WebSockets and program runs per address (off: every client of the load
# generator comes from 127.0.0.1, 1,000 of them in the memory workload)
# and, when the user is not root or port 81 is taken, its port; then runs every workload against the
# service and its peers (bench/bench.py) and prints the tables.
#
#   bench/run.sh                   every workload, 3 runs each (about 10 minutes)
#   bench/run.sh --quick           one short run of each, no counts (about 2 minutes)
#   bench/run.sh --only rest,ws    some of: rest static download upload memory
#                                  idle ws dlrest dlui counts micro
#   bench/run.sh --runs 5 --seconds 5 --no-burst    more or shorter runs
#
# BENCH_BUILD (build folder, default build-bench), BENCH_BUILD_TYPE (default
# MinSizeRel), BENCH_SERVER_CPU and BENCH_CLIENT_CPUS override the defaults.
# Results also go to $BENCH_BUILD/bench-results.json.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BENCH_BUILD:-build-bench}
build_type=${BENCH_BUILD_TYPE:-MinSizeRel}
bash scripts/bench-setup.sh "$(realpath -m "$build")/node"

dir=$(mktemp -d /dev/shm/tq-bench.XXXXXX)
trap 'rm -rf "$dir"' EXIT
port_free() { ! ss -Hltn "sport = :$1" | grep -q .; }
if [ "$(id -u)" = 0 ] && port_free 81; then
  port=81
  url=http://0.0.0.0:81
else
  port=18081
  while ! port_free $port; do port=$((port + 1)); done
  url=http://127.0.0.1:$port
fi

# Without mDNS: a benchmark sends nothing to the machine's interfaces.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="$build_type" \
  -DTQ_BUILD_TESTS=OFF -DTQ_BUILD_BENCH=ON -DDEVICE_MDNS=0 \
  -DDEVICE_DIR="$dir" -DDEVICE_LISTEN_URL="$url" -DDEVICE_MAX_CONNS_PER_ADDR=0 -DDEVICE_MAX_WS_PER_ADDR=0 \
  -DDEVICE_MAX_RUNS_PER_ADDR=0 >/dev/null
cmake --build "$build" --target device-service bench_load bench_ref_loop bench_micro >/dev/null
echo "device-service: $build_type, listening on $url, storage $dir"

ulimit -n 8192 2>/dev/null || true
python3 bench/bench.py --build "$build" --dir "$dir" --port "$port" \
  --json "$build/bench-results.json" "$@"
