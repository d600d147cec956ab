#!/usr/bin/env bash
# Runs a Windows program under Wine for the tests: never lets Wine download
# Mono or Gecko, limits the time, fails when Wine reports a crash (a crash at
# exit can still give exit code 0), and leaves no wineserver running.
#   scripts/wine-run.sh PROGRAM.exe [ARGS...]
#   scripts/wine-run.sh --wait
# NIMBIX_WINE_TIMEOUT (seconds, default 300) bounds the program.
# NIMBIX_NATIVE_CLOUD, when set, names a native nimbix-cloud: scripts/cloud-host.py then runs
# beside the program, which finds it at the URL in NIMBIX_CLOUD_LAUNCHER, and ends with it.
# NIMBIX_WINE_WAIT=0 leaves out the final wait for the prefix's wineserver, for callers that
# run many programs in one prefix at once and wait once at the end (each wait would otherwise
# last until every program of the prefix has ended).
set -euo pipefail

if [ $# -lt 1 ]; then
  echo "usage: $0 PROGRAM [ARGS...] | $0 --wait" >&2
  exit 2
fi

export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
export WINEPREFIX="${WINEPREFIX:-${XDG_CACHE_HOME:-$HOME/.cache}/nimbix/wine}"
mkdir -p "$(dirname "$WINEPREFIX")"

# --wait: only waits (bounded) for the prefix's wineserver to end, after programs that ran
# with NIMBIX_WINE_WAIT=0.
if [ "$1" = "--wait" ]; then
  if ! timeout -k 5 60 wineserver -w; then
    echo "wine-run: wineserver did not stop within 60 s" >&2
    exit 1
  fi
  exit 0
fi

limit="${NIMBIX_WINE_TIMEOUT:-300}"
err="$(mktemp)"
launcher=""
portfile=""
cleanup() {
  if [ -n "$launcher" ]; then
    kill "$launcher" 2>/dev/null || true
    wait "$launcher" 2>/dev/null || true
  fi
  rm -f "$err" ${portfile:+"$portfile"}
}
trap cleanup EXIT

if [ -n "${NIMBIX_NATIVE_CLOUD:-}" ]; then
  portfile="$(mktemp -u)"
  python3 "$(dirname "$0")/cloud-host.py" --cloud "$NIMBIX_NATIVE_CLOUD" \
    --wineprefix "$WINEPREFIX" --port-file "$portfile" &
  launcher=$!
  for _ in $(seq 100); do
    [ -s "$portfile" ] || ! kill -0 "$launcher" 2>/dev/null && break
    sleep 0.05
  done
  if [ ! -s "$portfile" ]; then
    echo "wine-run: scripts/cloud-host.py did not start" >&2
    exit 1
  fi
  export NIMBIX_CLOUD_LAUNCHER="http://127.0.0.1:$(cat "$portfile")"
fi

set +e
timeout -k 5 "$limit" wine "$@" 2>"$err"
rc=$?
set -e
cat "$err" >&2

if [ "${NIMBIX_WINE_WAIT:-1}" != 0 ] && ! timeout -k 5 60 wineserver -w; then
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
# A status no program of the project ends with on purpose (0, 1, 2, 130) is named, so that a
# silent abnormal end shows its code; the tools' own failures keep their stderr as it is.
case "$rc" in
  0 | 1 | 2 | 130) ;;
  *) echo "wine-run: $1 exited with $rc" >&2 ;;
esac
exit "$rc"
