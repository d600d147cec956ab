#!/usr/bin/env bash
# Fails unless a Windows DLL exports exactly the names given (in any order).
#   scripts/windows-deps-check/exports.sh FILE.dll NAME...
set -euo pipefail
if [ $# -lt 2 ]; then
  echo "usage: $0 FILE.dll NAME..." >&2
  exit 2
fi
file="$1"
shift
found="$(x86_64-w64-mingw32-objdump -p "$file" |
  sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/s/^\s*\[ *[0-9]*\] //p' | LC_ALL=C sort)"
wanted="$(printf '%s\n' "$@" | LC_ALL=C sort)"
echo "$file exports:" $found
if [ "$found" != "$wanted" ]; then
  diff <(echo "$wanted") <(echo "$found") | sed -n 's/^< / missing: /p; s/^> / extra:   /p' >&2
  exit 1
fi
