#!/bin/sh
# sh_syntax.sh SCRIPT...: every script parses under sh and, when BusyBox is
# installed, under its ash, the shell of most boards.
status=0
for script in "$@"; do
  sh -n "$script" || status=1
  if command -v busybox >/dev/null 2>&1; then
    busybox sh -n "$script" || status=1
  fi
done
command -v busybox >/dev/null 2>&1 || echo "busybox is not installed: sh only"
exit "$status"
