#!/usr/bin/env bash
# Fails when a Windows program imports a DLL that Windows does not ship.
#   scripts/windows-deps-check/imports.sh FILE [ALSO.dll...]
# The names after FILE are DLLs of the project that it may import too (nimbix.exe: Nimbix.dll).
set -euo pipefail
file="$1"
shift
dlls="$(x86_64-w64-mingw32-objdump -p "$file" | sed -n 's/^\s*DLL Name: //p' | tr 'A-Z' 'a-z' | sort -u)"
echo "$file imports:" $dlls
bad="$(grep -vxE 'kernel32\.dll|msvcrt\.dll|ws2_32\.dll|advapi32\.dll|crypt32\.dll|bcrypt\.dll|user32\.dll|wldap32\.dll|normaliz\.dll|secur32\.dll|iphlpapi\.dll|shell32\.dll|ole32\.dll|api-ms-win-.*\.dll' <<<"$dlls" || true)"
for name in "$@"; do
  bad="$(grep -vxF "$(tr 'A-Z' 'a-z' <<<"$name")" <<<"$bad" || true)"
done
if [ -n "$bad" ]; then
  echo "non-system imports:" $bad >&2
  exit 1
fi
