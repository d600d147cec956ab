#!/usr/bin/env bash
# Runs every fuzzer of a fuzz build for a bounded time: scripts/run-fuzzers.sh BUILD_DIR SECONDS
# Fuzzers run side by side; any finding fails the run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$1
seconds=${2:-60}
shopt -s nullglob
fuzzers=("$build"/fuzz/fuzz_*)
if [ ${#fuzzers[@]} -eq 0 ]; then
  echo "no fuzzers built"
  exit 0
fi
set -a
. "$root/scripts/sanitizer-options.env"
set +a
failed=0
pids=()
for f in "${fuzzers[@]}"; do
  name=$(basename "$f"); name=${name#fuzz_}
  work=$(mktemp -d)
  seeds=()
  [ -d "$root/fuzz/corpus/$name" ] && seeds=("$root/fuzz/corpus/$name")
  # A target's dictionary: fuzz/<target>.dict, or the one of its family (fuzz/mfsha1.dict).
  dict=$root/fuzz/$name.dict
  [ -f "$dict" ] || dict=$root/fuzz/${name%%_*}.dict
  dict_arg=()
  [ -f "$dict" ] && dict_arg=(-dict="$dict")
  ( "$f" -max_total_time="$seconds" -rss_limit_mb=2048 -artifact_prefix="$work/" "${dict_arg[@]}" \
        "$work" "${seeds[@]}" >"$work/log" 2>&1 \
      && echo "fuzz $name: no finding ($(grep -o 'Done [0-9]* runs' "$work/log" | tail -1))" \
      || { echo "fuzz $name: FINDING"; tail -60 "$work/log"; exit 1; } ) &
  pids+=($!)
done
for p in "${pids[@]}"; do wait "$p" || failed=1; done
exit $failed
