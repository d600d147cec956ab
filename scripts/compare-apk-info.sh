#!/usr/bin/env bash
# Checks that the Windows nimbix.exe, run under Wine, prints what the Linux nimbix prints for
# `apk-info` on every APK fixture (and on a copy with a name beyond ASCII, a file that is no APK,
# a missing one, a folder and an empty file), in every output format, from the path and from
# memory: standard output, standard error and the exit status. Wine's console ends lines with
# CRLF, so carriage returns are dropped first. Also the bytes of one `manifest -o -`.
#   scripts/compare-apk-info.sh LINUX_BUILD WINDOWS_BUILD
# Exits 1 naming each file whose output differs, 2 for a usage error.
set -euo pipefail

if [ $# -ne 2 ]; then
  echo "usage: $0 LINUX_BUILD WINDOWS_BUILD" >&2
  exit 2
fi
root="$(cd "$(dirname "$0")/.." && pwd)"
linux="$(cd "$1" && pwd)/tools/cli/nimbix"
windows="$(cd "$2" && pwd)/tools/cli/nimbix.exe"
for program in "$linux" "$windows"; do
  if [ ! -f "$program" ]; then
    echo "compare-apk-info: $program is missing" >&2
    exit 2
  fi
done

# Relative names, so that both programs are given (and print) the same text.
cd "$root"
mapfile -t files < <(find tests/fixtures/apk -name '*.apk' | LC_ALL=C sort)
if [ "${#files[@]}" -eq 0 ]; then
  echo "compare-apk-info: no APK fixtures under tests/fixtures/apk" >&2
  exit 2
fi
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
# A name beyond ASCII goes through Windows' wide command line and the UTF-16 path entry point.
mkdir "$scratch/names"
cp "${files[0]}" "$scratch/names/é文-ü.apk"
: >"$scratch/names/empty.apk"
# And the inputs each subcommand refuses, in the words it uses for them.
files+=("$scratch/names/é文-ü.apk" tests/fixtures/apk/expected_mfsha1.txt
  tests/fixtures/apk/no-such.apk tests/fixtures/apk/repacked "$scratch/names/empty.apk")
# Wine's own prefix unless the caller chose one; wine-run.sh waits for its wineserver to end.
wine_run="$root/scripts/wine-run.sh"

# run SIDE NAME ARGS...: stdout, stderr and status of one side into $scratch/SIDE.NAME.*
run() {
  local side="$1" name="$2"
  shift 2
  local rc=0
  if [ "$side" = linux ]; then
    "$linux" "$@" >"$scratch/$side.$name.out" 2>"$scratch/$side.$name.err" || rc=$?
  else
    # Wine turns the arguments into UTF-16 by the locale's character set.
    LC_ALL=C.UTF-8 "$wine_run" "$windows" "$@" >"$scratch/$side.$name.out" 2>"$scratch/$side.$name.err" || rc=$?
    sed -i 's/\r$//' "$scratch/$side.$name.out" "$scratch/$side.$name.err"
  fi
  echo "$rc" >"$scratch/$side.$name.rc"
}

# The records of one output, one file per record, so that a difference names its file:
# JSON entries, CSV rows, table blocks, stderr lines.
split_records() {
  python3 - "$1" "$2" "$3" <<'EOF'
import json, os, sys
kind, path, out = sys.argv[1], sys.argv[2], sys.argv[3]
os.makedirs(out, exist_ok=True)
text = open(path, encoding="utf-8", errors="replace").read()
records = []  # (file, text)
if kind == "json":
    try:
        for entry in json.loads(text):
            records.append((entry.get("file", "?"), json.dumps(entry, sort_keys=True, indent=1)))
    except ValueError:
        records.append(("(the whole output: not JSON)", text))
elif kind == "csv":
    lines = text.splitlines()
    records.append(("(the CSV header)", lines[0] if lines else ""))
    for line in lines[1:]:
        records.append((line.split(",", 1)[0], line))
elif kind == "table":
    for line in text.splitlines():
        if line.startswith(" ") and records:
            records[-1] = (records[-1][0], records[-1][1] + "\n" + line)
        else:
            records.append((line, line))
else:  # stderr: "nimbix apk-info: FILE: why"
    for line in text.splitlines():
        parts = line.split(": ")
        records.append((parts[1] if len(parts) > 2 else line, line))
with open(os.path.join(out, "index"), "w") as index:
    for number, (name, body) in enumerate(records):
        with open(os.path.join(out, str(number)), "w") as f:
            f.write(body + "\n")
        index.write(name + "\n")
EOF
}

failed=0
compared=0
for format in json csv table; do
  for source in path memory; do
    name="$format-$source"
    args=(apk-info --format "$format")
    [ "$source" = memory ] && args+=(--memory)
    run linux "$name" "${args[@]}" "${files[@]}"
    run windows "$name" "${args[@]}" "${files[@]}"
    for stream in out err; do
      kind="$format"
      label=stdout
      [ "$stream" = err ] && kind=stderr && label=stderr
      split_records "$kind" "$scratch/linux.$name.$stream" "$scratch/linux.$name.$stream.d"
      split_records "$kind" "$scratch/windows.$name.$stream" "$scratch/windows.$name.$stream.d"
      if ! cmp -s "$scratch/linux.$name.$stream" "$scratch/windows.$name.$stream"; then
        failed=1
        mapfile -t names <"$scratch/linux.$name.$stream.d/index"
        mapfile -t other <"$scratch/windows.$name.$stream.d/index"
        count=${#names[@]}
        [ "${#other[@]}" -gt "$count" ] && count=${#other[@]}
        for ((i = 0; i < count; i++)); do
          a="$scratch/linux.$name.$stream.d/$i"
          b="$scratch/windows.$name.$stream.d/$i"
          [ -f "$a" ] || a=/dev/null
          [ -f "$b" ] || b=/dev/null
          if ! cmp -s "$a" "$b"; then
            what="${names[$i]:-${other[$i]}}"
            if [ -n "${names[$i]:-}" ] && [ -n "${other[$i]:-}" ] && [ "${names[$i]}" != "${other[$i]}" ]; then
              what="${names[$i]} (on Windows: ${other[$i]})"
            fi
            echo "compare-apk-info: $name $label: $what differs:" >&2
            diff -u --label linux --label windows "$a" "$b" >&2 || true
          fi
        done
      fi
      compared=$((compared + 1))
    done
    if ! cmp -s "$scratch/linux.$name.rc" "$scratch/windows.$name.rc"; then
      failed=1
      echo "compare-apk-info: $name: exit status $(cat "$scratch/linux.$name.rc") on Linux," \
        "$(cat "$scratch/windows.$name.rc") on Windows" >&2
    fi
  done
done

# The raw manifest on standard output: its bytes include newlines, which a text-mode stdout on
# Windows would turn into CRLF, so no carriage return is dropped here.
manifest_apk=tests/fixtures/apk/jarsigner_rsa.apk
"$linux" manifest "$manifest_apk" -o - >"$scratch/linux.manifest" || failed=1
"$wine_run" "$windows" manifest "$manifest_apk" -o - >"$scratch/windows.manifest" || failed=1
if ! cmp -s "$scratch/linux.manifest" "$scratch/windows.manifest"; then
  failed=1
  echo "compare-apk-info: manifest -o -: $manifest_apk differs (Linux $(wc -c <"$scratch/linux.manifest")" \
    "bytes, Windows $(wc -c <"$scratch/windows.manifest") bytes)" >&2
fi
compared=$((compared + 1))

if [ "$failed" -ne 0 ]; then
  echo "compare-apk-info: the Windows build differs from the Linux build" >&2
  exit 1
fi
echo "compare-apk-info: ${#files[@]} inputs, 3 formats from the path and from memory, and one" \
  "raw manifest: $compared outputs identical, same exit status"
