#!/usr/bin/env bash
# `nimbix-cloud verdicts import` of a generated CSV of 100,000 records into a new database,
# against a floor:
#
#   bench/verdict_import_bench.sh [BUILD_DIR] [ROWS] [FLOOR_MS]
#
# BUILD_DIR (default build) holds tools/cloud/nimbix-cloud; ROWS defaults to 100000 and FLOOR_MS
# to 2000. Each of 5 runs imports into a fresh database; the run fails when an import fails,
# when the stored count is not ROWS, or when the median time is above the floor.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
rows=${2:-100000}
floor_ms=${3:-2000}
cloud=$build/tools/cloud/nimbix-cloud
[ -x "$cloud" ] || { echo "verdict_import_bench: $cloud is missing" >&2; exit 1; }
command -v hyperfine >/dev/null || { echo "verdict_import_bench: hyperfine is missing" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/nimbix-import-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
csv=$work/verdicts.csv
db=$work/v.db
python3 - "$csv" "$rows" <<'PY'
import sys
path, rows = sys.argv[1], int(sys.argv[2])
with open(path, "w") as f:
    f.write("kind,digest,level,sub_level,trojan_name,desc,upload_flag\n")
    for i in range(rows):
        f.write(f"mf_sha1,{i:040x},{i % 100},{i % 3},Trojan.AndroidOS.N{i % 97},\"row {i}, generated\",{i % 2}\n")
PY

hyperfine --shell=none --runs 5 --prepare "rm -f $db" --export-json "$work/runs.json" \
  "$cloud verdicts import --db $db $csv" >/dev/null
stored=$("$cloud" verdicts list --db "$db" | tail -n +2 | wc -l)
[ "$stored" -eq "$rows" ] || { echo "verdict_import_bench: $stored of $rows records stored" >&2; exit 1; }
python3 - "$work/runs.json" "$rows" "$floor_ms" <<'PY'
import json, statistics, sys
times = json.load(open(sys.argv[1]))["results"][0]["times"]
rows, floor_ms = int(sys.argv[2]), float(sys.argv[3])
median = statistics.median(times) * 1000
print(f"verdicts import of {rows} records: median {median:.0f} ms "
      f"(min {min(times) * 1000:.0f}, max {max(times) * 1000:.0f}; floor {floor_ms:.0f} ms)")
sys.exit(0 if median <= floor_ms else 1)
PY
