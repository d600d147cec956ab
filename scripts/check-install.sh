#!/usr/bin/env bash
# Installs a built tree into a temporary prefix and uses it as a host and a user would:
#   scripts/check-install.sh BUILD_DIR [--deb]
# Checks the installed files (soname links, no static archives, no key file), runs the
# installed tools (--version, a query through the installed network library against the
# installed nimbix-cloud) and builds the examples against the prefix twice, through
# find_package and through pkg-config. With --deb it also builds the Debian packages, unpacks
# them into a scratch root and builds an example against that.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:?usage: check-install.sh BUILD_DIR [--deb]}" && pwd)
deb=${2:-}
scratch=$(mktemp -d)
cloud_pid=
cleanup() {
  if [ -n "$cloud_pid" ]; then kill "$cloud_pid" 2>/dev/null || true; wait "$cloud_pid" 2>/dev/null || true; fi
  rm -rf "$scratch"
}
trap cleanup EXIT
fail() { echo "check-install: $*" >&2; exit 1; }

version=$(sed -n 's/^#define NIMBIX_VERSION_STRING "\(.*\)"$/\1/p' "$build/include/nimbix/version.h")
major=${version%%.*}
[ -n "$version" ] || fail "no version in $build/include/nimbix/version.h"
fixture=$root/tests/fixtures/apk/apksigner_rsa_v1.apk
mf_sha1=$(awk '$1 == "apksigner_rsa_v1.apk" { print $2 }' "$root/tests/fixtures/apk/expected_mfsha1.txt")

prefix=$scratch/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
libdir=$(dirname "$(find "$prefix" -name "libNimbix.so.$version" | head -n 1)")
[ -d "$libdir" ] || fail "libNimbix.so.$version is not installed"

# The file list.
[ "$(readlink "$libdir/libNimbix.so.$major")" = "libNimbix.so.$version" ] ||
  fail "libNimbix.so.$major does not point to libNimbix.so.$version"
[ "$(readlink "$libdir/libNimbix.so")" = "libNimbix.so.$major" ] ||
  fail "libNimbix.so does not point to libNimbix.so.$major"
soname=$(objdump -p "$libdir/libNimbix.so.$version" | awk '$1 == "SONAME" { print $2 }')
[ "$soname" = "libNimbix.so.$major" ] || fail "soname is '$soname', not libNimbix.so.$major"
for f in include/nimbix/nimbix.h include/nimbix/version.h bin/nimbix bin/nimbix-cloud \
         share/man/man1/nimbix.1 share/man/man1/nimbix-cloud.1 share/doc/nimbix/README.md \
         share/doc/nimbix/docs/protocol.md; do
  [ -e "$prefix/$f" ] || fail "$f is not installed"
done
for f in "$libdir/nimbix/libnimbixnet.so" "$libdir/nimbix/libnimbixmeter.so" \
         "$libdir/pkgconfig/nimbix.pc" "$libdir/cmake/Nimbix/NimbixConfig.cmake" \
         "$libdir/cmake/Nimbix/NimbixConfigVersion.cmake"; do
  [ -e "$f" ] || fail "${f#"$prefix"/} is not installed"
done
if find "$prefix" -name '*.a' -o -name '*.keys' -o -name 'dev-keys' | grep .; then
  fail "static archives or key files are installed"
fi

# The man pages render without a warning.
for page in "$prefix"/share/man/man1/*.1; do
  warnings=$(groff -man -ww -z -Tutf8 "$page" 2>&1)
  [ -z "$warnings" ] || fail "${page#"$prefix"/}: $warnings"
done

# The installed tools.
"$prefix/bin/nimbix" --version | grep -qx "nimbix $version" || fail "nimbix --version"
"$prefix/bin/nimbix-cloud" --version | grep -qx "nimbix-cloud $version" ||
  fail "nimbix-cloud --version"
# A service with one verdict, for the fixture, so that a query shows it went through.
mkdir "$scratch/cloud"
(cd "$scratch/cloud" && "$prefix/bin/nimbix-cloud" verdicts add --db verdicts.db --digest "$mf_sha1" --level 70 \
   --trojan-name Installed.Check) || fail "the installed nimbix-cloud cannot store a verdict"
(cd "$scratch/cloud" && exec "$prefix/bin/nimbix-cloud" --port 0 --db verdicts.db \
   --key-file "$build/dev-keys/nimbix-dev.keys" >"$scratch/cloud/out" 2>&1) &
cloud_pid=$!
for _ in $(seq 100); do
  grep -q '^listening on' "$scratch/cloud/out" 2>/dev/null && break
  sleep 0.1
done
address=$(sed -n 's/^listening on //p' "$scratch/cloud/out")
[ -n "$address" ] || fail "the installed nimbix-cloud did not start: $(cat "$scratch/cloud/out")"
url=http://$address/MobiVirusCheck
(cd "$scratch" && "$prefix/bin/nimbix" query --server "$url" "$fixture") | grep -q Installed.Check ||
  fail "the installed nimbix cannot query through its network library"

# The examples: built and run against the prefix through find_package and pkg-config.
run_examples() {  # DIR NETLIB: runs both examples built in DIR
  "$1/apk_facts" "$fixture" | grep -q "mf_sha1 *$mf_sha1\$" || fail "$1/apk_facts"
  "$1/query_files" "$2" "$url" "$fixture" | grep -q "level 70\.0.Installed\.Check\$" ||
    fail "$1/query_files"
}
cmake -S "$root/examples" -B "$scratch/cmake" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$scratch/cmake" >/dev/null
run_examples "$scratch/cmake" "$libdir/nimbix/libnimbixnet.so"
mkdir "$scratch/pc"
flags=$(PKG_CONFIG_PATH=$libdir/pkgconfig pkg-config --cflags --libs nimbix)
for example in apk_facts query_files; do
  # shellcheck disable=SC2086
  cc -std=c11 -Wall -Wextra -Werror "$root/examples/$example.c" -o "$scratch/pc/$example" \
    $flags -Wl,-rpath,"$libdir"
done
run_examples "$scratch/pc" "$libdir/nimbix/libnimbixnet.so"

if [ "$deb" = "--deb" ]; then
  (cd "$build" && cpack -G DEB -B "$scratch/deb" >"$scratch/cpack.log" 2>&1) ||
    fail "cpack: $(cat "$scratch/cpack.log")"
  # The runtime package names the Debian libraries its files link (libcurl: the network library).
  dpkg-deb -f "$scratch"/deb/nimbix_*.deb Depends | grep -q 'libcurl' ||
    fail "the runtime package does not depend on the libraries it links"
  debroot=$scratch/debroot
  for package in "$scratch"/deb/*.deb; do dpkg -x "$package" "$debroot"; done
  config=$(find "$debroot" -name NimbixConfig.cmake | head -n 1)
  [ -n "$config" ] || fail "the -dev package holds no NimbixConfig.cmake"
  debprefix=${config%/lib/*}
  [ ! -e "$(find "$debroot" -name '*.keys' | head -n 1)" ] || fail "a package holds a key file"
  [ -e "$debprefix/share/doc/nimbix/docs/protocol.md" ] ||
    fail "the runtime package holds no documents of docs/"
  cmake -S "$debprefix/share/doc/nimbix/examples" -B "$scratch/debex" -G Ninja \
    -DCMAKE_PREFIX_PATH="$debprefix" >/dev/null
  cmake --build "$scratch/debex" >/dev/null
  deblib=$(dirname "$(find "$debroot" -name "libNimbix.so.$major" | head -n 1)")
  LD_LIBRARY_PATH=$deblib run_examples "$scratch/debex" "$deblib/nimbix/libnimbixnet.so"
  "$debprefix/bin/nimbix" --version | grep -qx "nimbix $version" || fail "packaged nimbix --version"
  (cd "$scratch" && "$debprefix/bin/nimbix" query --server "$url" "$fixture") | grep -q Installed.Check ||
    fail "the packaged nimbix cannot query through its network library"
fi
echo "check-install: $version installed and usable${deb:+ (and packaged)}"
