#!/bin/sh
# systemd_verify.sh UNIT EXEC_PATH BUILT_EXEC: systemd's check of the unit,
# whose ExecStart is EXEC_PATH (made a link to BUILT_EXEC here). Any line it
# prints (an unknown option, a wrong section, a bad value) fails the check:
# systemd-analyze itself exits 0 for most of them. Skips where it cannot
# run: not installed, or a container without what it needs.
unit=$1 exec_path=$2 built=$3
if ! command -v systemd-analyze >/dev/null 2>&1; then
  echo "systemd-analyze is not installed (Debian package systemd)"
  exit 77
fi
work=$(mktemp -d) || exit 1
trap 'rm -rf "$work"' EXIT
# A unit that is certainly right: if this one does not verify cleanly, the
# machine cannot run the check.
printf '[Service]\nExecStart=/bin/true\n' >"$work/tq-probe.service"
if ! probe=$(systemd-analyze verify "$work/tq-probe.service" 2>&1) || [ -n "$probe" ]; then
  echo "systemd-analyze verify cannot run here: $probe"
  exit 77
fi
mkdir -p "$(dirname "$exec_path")" && ln -sf "$built" "$exec_path" || exit 1
out=$(systemd-analyze verify "$unit" 2>&1)
code=$?
if [ "$code" -ne 0 ] || [ -n "$out" ]; then
  echo "$out"
  echo "systemd-analyze verify $unit: status $code"
  exit 1
fi
echo "$unit: verified"
