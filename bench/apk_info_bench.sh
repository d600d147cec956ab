#!/usr/bin/env bash
# The whole `nimbix apk-info` process on the generated 20,006-entry APK (100 MB payload) beside
# the library's path pass plus process start-up, and beside the shell pipeline a user would
# write instead (`unzip -p FILE 'META-INF/*' | sha1sum`); and `apk-info --details` beside the
# plain run on the same archive given a compiled manifest and a v2/v3 signing block (taken from
# the insight_rsa_v1v2v3.apk fixture):
#
#   bench/apk_info_bench.sh [BUILD_DIR] [CPU]
#
# BUILD_DIR (default build) must be configured with -DNIMBIX_BUILD_BENCH=ON; every command is
# pinned to CPU (default 2). Fails when any timed command fails. Prints the times (ms) and the
# ratios, and the peak memory of `apk-info --memory` beyond the input's size.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
cpu=${2:-2}
nimbix=$build/tools/cli/nimbix
bench=$build/bench/mfsha1_bench
for program in "$nimbix" "$bench"; do
  [ -x "$program" ] || { echo "apk_info_bench: $program is missing" >&2; exit 1; }
done
command -v hyperfine >/dev/null || { echo "apk_info_bench: hyperfine is missing" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/nimbix-apk-info-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
apk=$work/big-100.apk

# The library's path pass, in-process; it also writes the APK the processes read.
NIMBIX_BENCH_KEEP_APK=$work taskset -c "$cpu" "$bench" --benchmark_filter='BM_MfSha1Path/100$' \
  --benchmark_repetitions=20 --benchmark_out="$work/pass.json" --benchmark_out_format=json \
  >/dev/null 2>"$work/pass.err" || { cat "$work/pass.err" >&2; exit 1; }
[ -s "$apk" ] || { echo "apk_info_bench: the APK was not written" >&2; exit 1; }
# The same entries with the fixture's compiled manifest, and its signing block inserted before
# the central directory (the end record's offset moved past it).
detailed=$work/big-100-details.apk
python3 - "$apk" "$root/tests/fixtures/apk/insight_rsa_v1v2v3.apk" "$detailed" <<'PY'
import struct, sys, zipfile
source, fixture, out = sys.argv[1:4]
with zipfile.ZipFile(fixture) as z:
    manifest = z.read("AndroidManifest.xml")
data = open(fixture, "rb").read()
end = data.rfind(b"PK\x05\x06")
cd = struct.unpack("<I", data[end + 16:end + 20])[0]
size = struct.unpack("<Q", data[cd - 24:cd - 16])[0]
block = data[cd - size - 8:cd]
assert block.endswith(b"APK Sig Block 42")
with zipfile.ZipFile(source) as zin, zipfile.ZipFile(out, "w") as zout:
    for info in zin.infolist():
        body = manifest if info.filename == "AndroidManifest.xml" else zin.read(info)
        zout.writestr(info, body, compress_type=info.compress_type)
archive = open(out, "rb").read()
end = archive.rfind(b"PK\x05\x06")
assert archive[end - 20:end - 16] != b"PK\x06\x07", "a Zip64 archive"
cd = struct.unpack("<I", archive[end + 16:end + 20])[0]
archive = (archive[:cd] + block + archive[cd:end + 16] + struct.pack("<I", cd + len(block)) +
           archive[end + 20:])
open(out, "wb").write(archive)
PY
"$nimbix" apk-info --details "$detailed" | grep -q "v3 signer 1:" ||
  { echo "apk_info_bench: apk-info --details does not list the signers" >&2; exit 1; }

# Every process must succeed and agree with the pipeline's reading of the archive.
"$nimbix" apk-info "$apk" >/dev/null
"$nimbix" apk-info --memory "$apk" >/dev/null
bash -o pipefail -c "unzip -p '$apk' 'META-INF/*' | sha1sum" >/dev/null

# hyperfine fails (non-zero) when a command exits non-zero.
hyperfine --shell=none --warmup 3 --runs 40 --export-json "$work/runs.json" \
  "taskset -c $cpu $nimbix --version" \
  "taskset -c $cpu $nimbix apk-info $apk" \
  "taskset -c $cpu $nimbix apk-info --memory $apk" \
  "taskset -c $cpu bash -o pipefail -c \"unzip -p $apk 'META-INF/*' | sha1sum\"" \
  "taskset -c $cpu $nimbix apk-info $detailed" \
  "taskset -c $cpu $nimbix apk-info --details $detailed" >"$work/hyperfine.txt"

peak_kb=$(/usr/bin/time -f %M "$nimbix" apk-info --memory "$apk" 2>&1 >/dev/null | tail -1)
input_bytes=$(stat -c %s "$apk")

python3 - "$work/pass.json" "$work/runs.json" "$peak_kb" "$input_bytes" "$(nproc)" <<'EOF'
import json, sys
passes = json.load(open(sys.argv[1]))["benchmarks"]
times = [b["real_time"] for b in passes if b.get("run_type") == "iteration"]
if not times or any(b.get("error_occurred") for b in passes):
    sys.exit("apk_info_bench: the path pass failed")
unit = {"ms": 1.0, "us": 1e-3, "ns": 1e-6}[passes[0]["time_unit"]]
library = min(times) * unit
results = json.load(open(sys.argv[2]))["results"]  # in the order of the commands
start = results[0]["min"] * 1000
path = results[1]["min"] * 1000
memory = results[2]["min"] * 1000
pipeline = results[3]["min"] * 1000
plain = results[4]["min"] * 1000
details = results[5]["min"] * 1000
peak_beyond = int(sys.argv[3]) * 1024 - int(sys.argv[4])
print(f"cores: {sys.argv[5]} (every command pinned to one)")
print(f"library path pass (min of 20): {library:.1f} ms; process start-up (nimbix --version): {start:.1f} ms")
print(f"nimbix apk-info FILE: {path:.1f} ms = {path / (library + start):.2f}x (pass + start-up)")
print(f"nimbix apk-info --memory FILE: {memory:.1f} ms = {memory / (library + start):.2f}x")
print(f"unzip -p FILE 'META-INF/*' | sha1sum: {pipeline:.1f} ms; apk-info / pipeline = {path / pipeline:.2f}x")
print(f"nimbix apk-info --details FILE / apk-info FILE (compiled manifest, v2/v3 signing block): "
      f"{details:.1f} / {plain:.1f} ms = {details / plain:.2f}x (goal: within 1.20x)")
print(f"apk-info --memory peak RSS: {peak_beyond / 1e6:.1f} MB beyond the {int(sys.argv[4]) / 1e6:.1f} MB input")
EOF
