#!/usr/bin/env bash
# nimbix.exe under Wine: an interrupt (SIGINT, which Wine hands the program as Ctrl-C) during an
# upload cancels it, removes the private package folder and ends with status 130, as on Linux.
#   tests/cross/cli_interrupt.sh NIMBIX_EXE
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
exe="$1"
scratch="$(mktemp -d)"
listener=
runner=
cleanup() {
  [ -n "$listener" ] && kill "$listener" 2>/dev/null || true
  [ -n "$runner" ] && wait "$runner" 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT

fail() {
  echo "cli_interrupt: $*" >&2
  for f in out err; do [ -f "$scratch/$f" ] && sed 's/^/  /' "$scratch/$f" >&2; done
  exit 1
}

# A token service that accepts connections and never answers, so the upload waits; it notes
# the first connection, which the upload opens once the interrupt watch is up.
python3 -c '
import socket, sys, time
s = socket.socket()
s.bind(("127.0.0.1", 0))
s.listen(8)
print(s.getsockname()[1], flush=True)
held = [s.accept()[0]]
open(sys.argv[1], "w").close()
time.sleep(120)' "$scratch/connected" >"$scratch/port" &
listener=$!
for _ in $(seq 50); do [ -s "$scratch/port" ] && break; sleep 0.1; done
port="$(cat "$scratch/port")"
[ -n "$port" ] || fail "the listener did not start"
head -c 100000 /dev/urandom >"$scratch/data.bin"

# A Wine prefix of its own unless one is set: the other tests' programs do not hold up its
# wineserver.
export WINEPREFIX="${WINEPREFIX:-$scratch/wine}"
folders() {
  { find "$WINEPREFIX/drive_c/users" -maxdepth 3 -path '*/Temp/nimbix-upload-*' -type d 2>/dev/null ||
    true; } | LC_ALL=C sort
}
folders >"$scratch/before"
url="http://127.0.0.1:$port/MobiPreVirusDetection.php"
"$root/scripts/wine-run.sh" "$exe" upload --timeout 60000 --token-server "$url" \
  "$scratch/data.bin" >"$scratch/out" 2>"$scratch/err" &
runner=$!

# The Windows program is the process of that name below the runner.
pid=
for _ in $(seq 600); do
  pid="$(pgrep -f -- "--token-server $url" | while read -r p; do
    if [ "$(cat "/proc/$p/comm" 2>/dev/null)" = "$(basename "$exe")" ]; then echo "$p"; fi
  done | head -1 || true)"
  [ -n "$pid" ] && break
  kill -0 "$runner" 2>/dev/null || break
  sleep 0.1
done
[ -n "$pid" ] || fail "$exe did not start"
# Wait until the upload is under way: the token post has connected.
for _ in $(seq 600); do
  [ -f "$scratch/connected" ] && break
  kill -0 "$runner" 2>/dev/null || break
  sleep 0.1
done
[ -f "$scratch/connected" ] || fail "the upload did not reach the token service"
# This run's package folder: the one that was not there before (a shared prefix may hold
# folders of programs that were killed).
temp="$WINEPREFIX/drive_c/users/${USER:-root}/Temp"
[ -d "$temp" ] || temp="$(find "$WINEPREFIX/drive_c/users" -maxdepth 2 -name Temp -type d | head -1)"
folder="$(comm -13 "$scratch/before" <(folders) | head -1)"
[ -n "$folder" ] || fail "no private package folder in $temp"

kill -INT "$pid"
rc=0
wait "$runner" || rc=$?
runner=
sed -i 's/\r$//' "$scratch/out" "$scratch/err"
[ "$rc" -eq 130 ] || fail "exit status $rc, not 130"
grep -q '^result: *-5 (cancelled)' "$scratch/out" || fail "the upload was not cancelled"
grep -q 'interrupted; the upload was cancelled' "$scratch/err" || fail "no interrupt message"
[ ! -e "$folder" ] || fail "the package folder $folder was left behind"
echo "cli_interrupt: cancelled, status 130, package folder removed"
