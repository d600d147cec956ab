#!/usr/bin/env bash
# The Windows product tree: with nimbix.exe and the network library beside Nimbix.dll in
# product\lib, the library finds lingua64.dll one folder up and Tavrixconf64.dll and
# TavrixUtil64.dll beside itself, and takes its query URL from the language folder's fsurls.dat.
# The URL names a closed port, so the query fails naming it and, through the tool's front of the
# network library, libcurl's words for the cause; no service is needed.
#   tests/cross/product_tree.sh PRODUCT_DIR CLI_DIR
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
product="$1"
cli="$2"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT

cp -r "$product" "$scratch/product"
cp "$cli/nimbix.exe" "$cli/nimbixnet.dll" "$cli/nimbixmeter.dll" "$scratch/product/lib/"
url="http://127.0.0.1:1/FromTheProductTree"
config="$scratch/product/language/2052/fullsweep/fsurls.dat"
sed -i "s|<nx_cloud_server>[^<]*</nx_cloud_server>|<nx_cloud_server>$url</nx_cloud_server>|" "$config"
grep -q "$url" "$config" || { echo "product_tree: cannot set the URL in $config" >&2; exit 1; }

export WINEPREFIX="${WINEPREFIX:-$scratch/wine}"
rc=0
"$root/scripts/wine-run.sh" "$scratch/product/lib/nimbix.exe" query --timeout 5000 \
  "$root/tests/fixtures/apk/jarsigner_ec.apk" >"$scratch/out" 2>"$scratch/err" || rc=$?
sed -i 's/\r$//' "$scratch/err"
expected="service unreachable at $url (libcurl: Couldn't connect to server)"
if [ "$rc" -ne 1 ] || ! grep -qF "$expected" "$scratch/err"; then
  echo "product_tree: expected status 1 and \"$expected\"; got status $rc:" >&2
  sed 's/^/  /' "$scratch/err" >&2
  exit 1
fi
echo "product_tree: the query URL came from the product tree's fsurls.dat"
