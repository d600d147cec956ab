#!/usr/bin/env bash
# A long fuzzing campaign: every fuzzer of a fuzz build side by side for SECONDS, each growing
# its own corpus under BUILD_DIR/fuzz-campaign/<target> (kept, so that campaigns build on each
# other), then a table of executions, coverage and findings per target.
#   scripts/fuzz-campaign.sh BUILD_DIR SECONDS
# NIMBIX_FUZZ_CPUS (a taskset list such as 0-5) pins the whole campaign to those cores.
# A finding (crash, leak, timeout, out-of-memory) fails the run; its input is in the target's
# folder.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$1" && pwd)
seconds=${2:?usage: scripts/fuzz-campaign.sh BUILD_DIR SECONDS}
shopt -s nullglob
fuzzers=("$build"/fuzz/fuzz_*)
if [ ${#fuzzers[@]} -eq 0 ]; then
  echo "no fuzzers built"
  exit 1
fi
set -a
. "$root/scripts/sanitizer-options.env"
set +a
pin=()
[ -n "${NIMBIX_FUZZ_CPUS:-}" ] && pin=(taskset -c "$NIMBIX_FUZZ_CPUS")
top=$build/fuzz-campaign
pids=()
names=()
for f in "${fuzzers[@]}"; do
  name=$(basename "$f"); name=${name#fuzz_}
  work=$top/$name
  mkdir -p "$work/corpus"
  args=(-max_total_time="$seconds" -rss_limit_mb=2048 -timeout=30 -print_final_stats=1
        -artifact_prefix="$work/")
  dict=$root/fuzz/$name.dict
  [ -f "$dict" ] || dict=$root/fuzz/${name%%_*}.dict
  [ -f "$dict" ] && args+=(-dict="$dict")
  seeds=()
  [ -d "$root/fuzz/corpus/$name" ] && seeds=("$root/fuzz/corpus/$name")
  "${pin[@]}" "$f" "${args[@]}" "$work/corpus" "${seeds[@]}" >"$work/log" 2>&1 &
  pids+=($!)
  names+=("$name")
done
failed=0
for p in "${pids[@]}"; do wait "$p" || failed=1; done

printf '%-26s %14s %8s %8s %8s %8s  %s\n' TARGET EXECUTIONS EXEC/S COV FT CORPUS FINDINGS
for name in "${names[@]}"; do
  work=$top/$name
  runs=$(grep -o 'stat::number_of_executed_units: [0-9]*' "$work/log" | tail -1 | grep -o '[0-9]*$' || true)
  rate=$(grep -o 'stat::average_exec_per_sec: *[0-9]*' "$work/log" | tail -1 | grep -o '[0-9]*$' || true)
  cov=$(grep -o 'cov: [0-9]*' "$work/log" | tail -1 | grep -o '[0-9]*$' || true)
  ft=$(grep -o 'ft: [0-9]*' "$work/log" | tail -1 | grep -o '[0-9]*$' || true)
  corpus=$(find "$work/corpus" -type f | wc -l)
  findings=("$work"/crash-* "$work"/leak-* "$work"/timeout-* "$work"/oom-* "$work"/slow-unit-*)
  finding=none
  if [ ${#findings[@]} -gt 0 ]; then
    finding="${findings[*]}"
    failed=1
  fi
  printf '%-26s %14s %8s %8s %8s %8s  %s\n' "$name" "${runs:--}" "${rate:--}" "${cov:--}" \
    "${ft:--}" "$corpus" "$finding"
done
exit $failed
