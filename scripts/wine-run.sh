#!/usr/bin/env bash
# Runs a Windows program under Wine for the tests: never lets Wine download
# Mono or Gecko, limits the time, fails when Wine reports a crash (a crash at
# exit can still give exit code 0), and leaves no wineserver running.
#   scripts/wine-run.sh PROGRAM.exe [ARGS...]
# NIMBIX_WINE_TIMEOUT (seconds, default 300) bounds the program.
set -euo pipefail

if [ $# -lt 1 ]; then
  echo "usage: $0 PROGRAM [ARGS...]" >&2
  exit 2
fi

export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
export WINEPREFIX="${WINEPREFIX:-${XDG_CACHE_HOME:-$HOME/.cache}/nimbix/wine}"
mkdir -p "$(dirname "$WINEPREFIX")"

limit="${NIMBIX_WINE_TIMEOUT:-300}"
err="$(mktemp)"
trap 'rm -f "$err"' EXIT

set +e
timeout -k 5 "$limit" wine "$@" 2>"$err"
rc=$?
set -e
cat "$err" >&2

if ! timeout -k 5 60 wineserver -w; then
  echo "wine-run: wineserver did not stop within 60 s" >&2
  [ "$rc" -ne 0 ] || rc=1
fi
if [ "$rc" -eq 124 ] || [ "$rc" -eq 137 ]; then
  echo "wine-run: $1 exceeded ${limit} s" >&2
  exit 124
fi
if grep -qiE 'unhandled exception|unhandled page fault|page fault on' "$err"; then
  echo "wine-run: Wine reported a crash in $1 (exit code $rc)" >&2
  [ "$rc" -ne 0 ] || rc=1
fi
exit "$rc"
