#!/usr/bin/env bash
# Layers call downward only: base < core < http < ws < app. Reads the symbols
# of the given object files (those of tq_net and of the service) and fails
# when an object of a lower layer refers to a symbol that only a higher
# layer defines, printing each such call.
#
#   scripts/layers.sh OBJECT...     (NM=... names the nm program)
#
# An object's layer is the folder of its source under net/ (tq_net.dir/base/
# is base, and so on); every other object is app. GCC's link-time-optimised
# objects list their symbols only through gcc-nm, which is used for them;
# objects that no nm can read skip the check (exit 77), as no object does.
set -euo pipefail

nm_prog=${NM:-nm}
if [ $# -eq 0 ]; then
  echo "layers: no object files given" >&2
  exit 77
fi

layer_of() {
  case "${1//\/.\//\/}" in
    */tq_net.dir/base/*) echo 0 ;;
    */tq_net.dir/core/*) echo 1 ;;
    */tq_net.dir/http/*) echo 2 ;;
    */tq_net.dir/ws/*) echo 3 ;;
    *) echo 4 ;;
  esac
}

# The nm that reads these objects: the given one, or for slim LTO objects the
# gcc-nm beside it (arm-linux-gnueabihf-nm: arm-linux-gnueabihf-gcc-nm).
pick_nm() {
  local out
  if out=$("$nm_prog" -P "$1" 2>/dev/null) && ! grep -q '__gnu_lto_' <<<"$out"; then
    echo "$nm_prog"
    return
  fi
  local candidate
  for candidate in "${nm_prog%nm}gcc-nm" gcc-nm; do
    if command -v "$candidate" >/dev/null && "$candidate" -P "$1" >/dev/null 2>&1; then
      echo "$candidate"
      return
    fi
  done
  echo "layers: $1: no nm reads this object (LTO without gcc-nm?): skipped" >&2
  exit 77
}
nm_prog=$(pick_nm "$1")

table=$(mktemp)
trap 'rm -f "$table"' EXIT
# One line per symbol of each object: layer, D (defined) or U, symbol, file.
# Weak definitions (inline functions, emitted wherever they are used) say
# nothing about where a function lives and are left out.
for obj in "$@"; do
  "$nm_prog" -P "$obj" | awk -v layer="$(layer_of "$obj")" -v obj="$obj" '
    $2 == "U" { print layer, "U", $1, obj; next }
    $2 ~ /^[TDBRGS]$/ { print layer, "D", $1, obj }'
done >"$table"

names=(base core http ws app)
status=0
# The lowest layer that defines each symbol; a reference from below it is a
# call upward.
while read -r from sym obj to def; do
  status=1
  echo "layers: ${names[$from]} calls ${names[$to]}: $(basename "$obj") -> $(c++filt "$sym") (defined in $(basename "$def"))"
done < <(awk '
  $2 == "D" { if (!($3 in low) || $1 < low[$3]) { low[$3] = $1; where[$3] = $4 } }
  $2 == "U" { ref[NR] = $0 }
  END {
    for (i in ref) {
      split(ref[i], f, " ")
      if ((f[3] in low) && low[f[3]] > f[1]) print f[1], f[3], f[4], low[f[3]], where[f[3]]
    }
  }' "$table" | sort -u)
if [ $status -eq 0 ]; then
  echo "layers: $# objects, every call goes downward"
fi
exit $status
