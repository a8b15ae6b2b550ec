#!/usr/bin/env bash
# Builds and runs every test: the host build and a soak of it, the same under
# AddressSanitizer and UndefinedBehaviorSanitizer, the unit tests for 32-bit
# ARM under qemu, the device executable (armv7-a, musl, static) with a smoke
# test under qemu, and a short run of every fuzz target.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

jobs=$(nproc)
# Debian's interpreter has the Debian client libraries the tests use.
py=python3
[ -x /usr/bin/python3 ] && py=/usr/bin/python3
fuzz_seconds=${FUZZ_SECONDS:-20}
soak_seconds=${SOAK_SECONDS:-60}
passed=0
failed=0

# run_ctest DIR [ARGS...]: runs ctest and adds its counts to the totals.
run_ctest() {
  local dir=$1; shift
  local log; log=$(mktemp)
  local rc=0
  ctest --test-dir "$dir" -j"$jobs" --output-on-failure "$@" | tee "$log" || rc=$?
  local line; line=$(grep -E 'tests passed, [0-9]+ tests failed out of' "$log" | tail -n 1 || true)
  if [ -n "$line" ]; then
    local total fails
    fails=$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\1/' <<<"$line")
    total=$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\2/' <<<"$line")
    passed=$((passed + total - fails))
    failed=$((failed + fails))
  fi
  rm -f "$log"
  return $rc
}

status=0
step() { echo; echo "=== $*"; }

step "host build"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build
run_ctest build || status=1

step "soak of the host build, ${soak_seconds} s"
# Mixed traffic and attacks against the executable with short timeouts; one
# pass or failure in the totals.
if "$py" bench/soak.py --seconds "$soak_seconds" --exe build/app/device-service-short \
     >build/soak.log 2>&1; then
  tail -n 14 build/soak.log
  passed=$((passed + 1))
else
  echo "soak: FAILED"; tail -n 40 build/soak.log
  failed=$((failed + 1)); status=1
fi

step "AddressSanitizer + UndefinedBehaviorSanitizer (-O0)"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTQ_SANITIZE=ON >/dev/null
cmake --build build-asan
run_ctest build-asan || status=1

step "32-bit ARM unit tests (armhf, static, qemu-user)"
cmake -S . -B build-armhf -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_TOOLCHAIN_FILE=cmake/armhf-glibc.cmake >/dev/null
cmake --build build-armhf
run_ctest build-armhf || status=1

step "device executable (armv7-a, musl, static): end-to-end tests under qemu-arm"
cmake -S . -B build-device -G Ninja -DCMAKE_BUILD_TYPE=MinSizeRel \
  -DCMAKE_TOOLCHAIN_FILE=cmake/armv7-musl.cmake -DTQ_BUILD_TESTS=OFF >/dev/null
cmake --build build-device
# The end-to-end tests against the device's own executable (its host-path
# variant), run by qemu-user: the real 32-bit musl binary over real sockets.
for test in tests/e2e/test_*.py; do
  if TQ_SERVICE=build-device/app/device-service-e2e TQ_SERVICE_SHORT=build-device/app/device-service-short \
     TQ_SERVICE_SYSLOG=build-device/app/device-service-syslog TQ_SERVICE_MDNS=build-device/app/device-service-mdns \
     TQ_SERVICE_WRAPPER=qemu-arm-static \
     "$py" "$test" >build-device/$(basename "$test").log 2>&1; then
    echo "$(basename "$test") under qemu-arm: ok"
    passed=$((passed + 1))
  else
    echo "$(basename "$test") under qemu-arm: FAILED"; tail -n 40 build-device/$(basename "$test").log
    failed=$((failed + 1)); status=1
  fi
done
arm-linux-gnueabihf-strip -o build-device/device-service.stripped build-device/app/device-service
file build-device/app/device-service 2>/dev/null || true
size=$(stat -c %s build-device/device-service.stripped)
# The device's flash holds the executable: it stays under 100 KiB.
if [ "$size" -lt 102400 ]; then
  echo "device executable, stripped: $size bytes (under 102400): ok"
  passed=$((passed + 1))
else
  echo "device executable, stripped: $size bytes, over 102400: FAILED"
  failed=$((failed + 1)); status=1
fi

step "fuzz targets, ${fuzz_seconds} s each"
CC=clang-14 CXX=clang++-14 cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTQ_FUZZ=ON -DTQ_BUILD_TESTS=OFF >/dev/null
cmake --build build-fuzz
for fuzzer in build-fuzz/tests/fuzz/fuzz_*; do
  [ -x "$fuzzer" ] || continue
  name=$(basename "$fuzzer")
  corpus=build-fuzz/corpus/$name
  mkdir -p "$corpus"
  dict=()
  case "$name" in fuzz_http_*|fuzz_uri_*) dict=(-dict=tests/fuzz/http.dict) ;; esac
  if "$fuzzer" -max_total_time="$fuzz_seconds" -timeout=10 -rss_limit_mb=2048 \
       -print_final_stats=0 -artifact_prefix=build-fuzz/$name- "${dict[@]}" "$corpus" 2>build-fuzz/$name.log; then
    echo "$name: ok ($(grep -oE '#[0-9]+' build-fuzz/$name.log | tail -n 1 | tr -d '#') runs)"
    passed=$((passed + 1))
  else
    echo "$name: FAILED"; tail -n 40 build-fuzz/$name.log
    failed=$((failed + 1)); status=1
  fi
done

echo
echo "all: $passed passed, $failed failed"
exit $status
