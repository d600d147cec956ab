#!/usr/bin/env bash
# What hostile APKs of at most 10 MB cost the `nimbix` tool in every mode:
#
#   bench/hostile_apk.sh [BUILD_DIR] [MAX_SECONDS] [MAX_MB]
#
# bench/hostile_apk.py writes the APKs (zip bombs of overlapping entries, huge recorded sizes,
# manifests and MANIFEST.MF of zeros, 65,535 entries, Zip64 forms) into a temporary folder;
# the signed fixtures run beside them. Every APK goes through `apk-info` (by path and with
# --memory) and `manifest` (by path, with --memory and with --decode), each under
# /usr/bin/time. Prints one row per run (exit status, wall seconds, peak resident memory) and
# exits non-zero when a run takes more than MAX_SECONDS (default 2), more than MAX_MB megabytes
# (10^6 bytes, default 128) of peak memory, ends by a signal or with a status other than 0 or
# 1, or when a signed fixture fails.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
max_seconds=${2:-2}
max_mb=${3:-128}
nimbix=$build/tools/cli/nimbix
[ -x "$nimbix" ] || { echo "hostile_apk: $nimbix is missing" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "hostile_apk: /usr/bin/time is missing" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/nimbix-hostile-apk-XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/apk"
python3 "$root/bench/hostile_apk.py" "$work/apk" "$root/tests/fixtures/apk/apksigner_rsa_v1.apk" \
  >/dev/null
fixtures=("$root"/tests/fixtures/apk/*.apk)

modes=("apk-info" "apk-info --memory" "manifest -o OUT" "manifest --memory -o OUT"
       "manifest --decode -o OUT")

printf '%-34s %-26s %6s %8s %9s  %s\n' APK MODE STATUS SECONDS PEAK_MB VERDICT
failed=0
run() {  # run NAME FILE MODE REAL
  local name=$1 file=$2 mode=$3 real=$4
  local args=${mode//OUT/$work/out}
  local status=0
  # shellcheck disable=SC2086  # the mode is a list of words
  timeout 120 /usr/bin/time -o "$work/time" -f '%x %e %M' \
    "$nimbix" $args "$file" >/dev/null 2>"$work/err" || status=$?
  local line
  line=$(tail -1 "$work/time")
  local exit_status seconds peak_kb
  read -r exit_status seconds peak_kb <<<"$line" || true
  if [[ ! "$exit_status" =~ ^[0-9]+$ ]]; then
    # /usr/bin/time writes "Command terminated by signal N" first, or nothing after a timeout.
    exit_status="sig/$status"
    seconds=${seconds:-?}
    peak_kb=${peak_kb:-0}
    read -r _ seconds peak_kb <<<"$line" || true
  fi
  local peak_mb verdict=ok
  peak_mb=$(awk -v k="${peak_kb:-0}" 'BEGIN { printf "%.1f", k * 1024 / 1e6 }')
  if [[ "$exit_status" != 0 && "$exit_status" != 1 ]]; then verdict="FAIL (status)"; fi
  if [[ "$real" == yes && "$exit_status" != 0 && "$mode" != "manifest --decode -o OUT" ]]; then
    verdict="FAIL (a signed fixture failed)"
  fi
  if awk -v s="${seconds:-999}" -v m="$max_seconds" 'BEGIN { exit !(s > m) }'; then
    verdict="FAIL (time)"
  fi
  if awk -v p="$peak_mb" -v m="$max_mb" 'BEGIN { exit !(p > m) }'; then
    verdict="FAIL (memory)"
  fi
  [[ "$verdict" == ok ]] || failed=1
  printf '%-34s %-26s %6s %8s %9s  %s\n' "$name" "${mode% -o OUT}" "$exit_status" "$seconds" \
    "$peak_mb" "$verdict"
}

for file in "$work"/apk/*.apk; do
  for mode in "${modes[@]}"; do run "$(basename "$file" .apk)" "$file" "$mode" no; done
done
for file in "${fixtures[@]}"; do
  for mode in "${modes[@]}"; do run "$(basename "$file" .apk)" "$file" "$mode" yes; done
done
if [[ $failed != 0 ]]; then
  echo "hostile_apk: some runs exceed ${max_seconds} s or ${max_mb} MB, or failed" >&2
  exit 1
fi
echo "hostile_apk: every run within ${max_seconds} s and ${max_mb} MB"
