#!/usr/bin/env bash
# Cross-builds the libraries Nimbix links for 64-bit Windows (mingw-w64, posix
# thread model, static) from Debian's own source packages, into a prefix kept
# outside the checkout and keyed by the package versions, so a second run with
# the same versions only checks its stamp.
#
#   scripts/windows-deps.sh [PREFIX]          builds (or reuses) and prints PREFIX
#   scripts/windows-deps.sh --check [PREFIX]  also builds and runs a small program
#                                             against every library under Wine
#
# Installs nothing: `scripts/setup.sh --windows` provides the tools. Downloads
# only through apt. Progress goes to stderr; stdout carries the prefix alone.
# JOBS sets the build parallelism (default: nproc, at most 8).
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(dirname "$here")"
cache="${XDG_CACHE_HOME:-$HOME/.cache}/nimbix/windows-deps"
host=x86_64-w64-mingw32
cc=$host-gcc-posix
cxx=$host-g++-posix
jobs="${JOBS:-$(nproc)}"
[ "$jobs" -le 8 ] || jobs=8

check=0
prefix=
for arg in "$@"; do
  case "$arg" in
    --check) check=1 ;;
    -*) echo "usage: $0 [--check] [PREFIX]" >&2; exit 2 ;;
    *) prefix="$arg" ;;
  esac
done

log() { echo "windows-deps: $*" >&2; }
die() { log "error: $*"; exit 1; }

# --- tools -------------------------------------------------------------------
missing=()
for tool in apt-get dpkg-source timeout flock $cc $cxx $host-ar $host-ranlib $host-objdump \
  cmake ninja make perl autoreconf automake libtoolize protoc sha256sum; do
  command -v "$tool" >/dev/null 2>&1 || missing+=("$tool")
done
if [ "$check" -eq 1 ]; then
  for tool in wine wineserver; do command -v "$tool" >/dev/null 2>&1 || missing+=("$tool"); done
fi
[ ${#missing[@]} -eq 0 ] || die "missing tools: ${missing[*]} (run scripts/setup.sh --windows)"

# One run at a time: a second one would share the build folder and the prefix.
mkdir -p "$cache"
exec 9>"$cache/.lock"
if ! flock -n 9; then
  log "waiting for another run to finish"
  timeout 3600 flock 9 || die "another run held $cache/.lock for an hour"
fi

# --- a private apt state with deb-src entries ---------------------------------
# The system's apt configuration is left alone: a temporary sources folder holds
# deb-src copies of the machine's Debian entries, and the indexes live in the cache.
debian_sources=/etc/apt/sources.list.d/debian.sources
[ -r "$debian_sources" ] || die "$debian_sources not found (a Debian 12 machine is expected)"
. /etc/os-release
suite="${VERSION_CODENAME:?no VERSION_CODENAME in /etc/os-release}"

aptdir="$cache/apt"
mkdir -p "$aptdir/lists/partial" "$aptdir/cache/archives/partial"
srcparts="$(mktemp -d)"
trap 'rm -rf "$srcparts"' EXIT
sed -e 's/^Types:.*/Types: deb-src/' "$debian_sources" >"$srcparts/nimbix-deb-src.sources"
apt_opts=(-o Dir::Etc::SourceList=/dev/null -o "Dir::Etc::SourceParts=$srcparts"
  -o "Dir::State::Lists=$aptdir/lists" -o "Dir::Cache=$aptdir/cache" -o APT::Sandbox::User=root)

# step NAME SECONDS COMMAND...: runs one long step under a time limit, its output
# in a log that is shown only when it fails.
logs="$cache/logs"
mkdir -p "$logs"
step() {
  local name="$1" limit="$2"
  shift 2
  local started=$SECONDS
  log "$name..."
  if ! timeout -k 10 "$limit" "$@" >"$logs/$name.log" 2>&1; then
    tail -n 40 "$logs/$name.log" >&2
    die "$name failed or exceeded ${limit} s (log: $logs/$name.log)"
  fi
  log "$name done in $((SECONDS - started)) s"
}

step apt-update 300 apt-get "${apt_opts[@]}" update

# --- sources -------------------------------------------------------------------
packages=(openssl zlib protobuf libsodium curl pugixml googletest)
srcroot="$cache/sources"
declare -A version

# Candidate version apt would fetch for PKG (or PKG/SUITE).
candidate() {
  apt-get "${apt_opts[@]}" source --print-uris "$1" 2>/dev/null |
    sed -n "s/^'[^']*' \([^ ]*\)\.dsc .*/\1/p" || true
}

# Files named in the .dsc files of a folder.
dsc_files() {
  local d
  for d in "$1"/*.dsc; do
    [ -e "$d" ] || continue
    basename "$d"
    sed -n '/^Files:/,/^[^ ]/s/^ [0-9a-f]\{32\} [0-9]* \(.*\)$/\1/p' "$d"
  done
}

fetch() {
  local pkg="$1" dir="$srcroot/$1" want ok=0 source_name
  mkdir -p "$dir"
  want="$(candidate "$pkg")"
  [ -n "$want" ] || die "no source package $pkg in the deb-src indexes"
  # Some security-suite sources answer 404 although their binaries install; a
  # marker remembers that so a rerun does not download the tarball again.
  for source_name in "$pkg" "$pkg/$suite"; do
    if [ "$source_name" = "$pkg" ] && [ -e "$dir/.unavailable-$want" ]; then continue; fi
    local dsc
    dsc="$(candidate "$source_name")"
    if [ -e "$dir/$dsc.dsc" ] && (cd "$dir" && dsc_complete "$dsc.dsc"); then ok=1; break; fi
    if (cd "$dir" && timeout -k 10 600 apt-get "${apt_opts[@]}" source --download-only "$source_name" \
      >>"$logs/fetch-$pkg.log" 2>&1); then
      ok=1
      break
    fi
    if [ "$source_name" = "$pkg" ]; then
      touch "$dir/.unavailable-$want"
      log "$pkg ${want#*_}: source not downloadable, falling back to $suite"
    fi
    rm -f "$dir/$dsc.dsc"
  done
  [ "$ok" -eq 1 ] || die "could not fetch the source package $pkg (log: $logs/fetch-$pkg.log)"
  # Drop whatever a failed attempt left behind: every file must belong to a .dsc.
  local keep f
  keep="$(dsc_files "$dir")"
  for f in "$dir"/*; do
    [ -f "$f" ] || continue
    grep -qxF "$(basename "$f")" <<<"$keep" || rm -f "$f"
  done
  version[$pkg]="${dsc#*_}"
  dscfile[$pkg]="$dir/$dsc.dsc"
}

dsc_complete() {
  local f
  for f in $(sed -n '/^Files:/,/^[^ ]/s/^ [0-9a-f]\{32\} [0-9]* \(.*\)$/\1/p' "$1"); do
    [ -s "$f" ] || return 1
  done
}

declare -A dscfile
for pkg in "${packages[@]}"; do
  fetch "$pkg"
  log "source $pkg ${version[$pkg]}"
done

# --- the key ---------------------------------------------------------------------
toolchain_version="$(dpkg-query -W -f='${Version}' g++-mingw-w64-x86-64-posix 2>/dev/null || $cxx -dumpversion)"
key_text="$(
  for pkg in "${packages[@]}"; do echo "$pkg ${version[$pkg]}"; done
  echo "toolchain $toolchain_version"
  echo "script $(sha256sum <"${BASH_SOURCE[0]}" | cut -c1-16)"
  echo "toolchain-file $(sha256sum <"$root/cmake/toolchain-mingw-w64.cmake" | cut -c1-16)"
)"
key="$(sha256sum <<<"$key_text" | cut -c1-12)"
[ -n "$prefix" ] || prefix="$cache/$key"
mkdir -p "$prefix"
prefix="$(cd "$prefix" && pwd)"
stamp="$prefix/.nimbix-windows-deps"

# The generated code's #error checks need protoc and the runtime at one version:
# refuse before building rather than after.
protoc_version="$(protoc --version | awk '{print $2}')"
protobuf_upstream="${version[protobuf]%%-*}"
protobuf_upstream="${protobuf_upstream#*:}"
[ "$protoc_version" = "$protobuf_upstream" ] ||
  die "host protoc is $protoc_version but Debian's protobuf source is $protobuf_upstream; install protoc $protobuf_upstream"
runtime_version() {
  # GOOGLE_PROTOBUF_VERSION is major*1000000 + minor*1000 + patch.
  local n
  n="$(sed -n 's/^#define GOOGLE_PROTOBUF_VERSION \([0-9]*\).*/\1/p' \
    "$prefix/include/google/protobuf/stubs/common.h")"
  [ -n "$n" ] || return 1
  echo "$((n / 1000000)).$((n / 1000 % 1000)).$((n % 1000))"
}

if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$key_text" ]; then
  log "up to date: $prefix"
else
  if [ -n "$(ls -A "$prefix")" ] && [ ! -f "$stamp" ] && [ ! -f "$prefix/.nimbix-windows-deps-building" ]; then
    die "$prefix is not empty and was not made by this script"
  fi
  rm -rf "${prefix:?}"/* "$stamp"
  touch "$prefix/.nimbix-windows-deps-building"
  build="$cache/build"
  rm -rf "$build"
  mkdir -p "$build" "$prefix/lib" "$prefix/include"
  unpack() {
    step "unpack-$1" 300 dpkg-source -x "${dscfile[$1]}" "$build/$1"
  }
  for pkg in "${packages[@]}"; do unpack "$pkg"; done

  toolchain=(-G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw-w64.cmake"
    -DNIMBIX_WINDOWS_DEPS="$prefix" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix"
    -DBUILD_SHARED_LIBS=OFF -DCMAKE_POSITION_INDEPENDENT_CODE=OFF)

  # OpenSSL: libcrypto only. no-atexit keeps its exit handler out of msvcrt's
  # process-wide table, where it would outlive the DLL; no-autoload-config stops
  # it reading an openssl.cnf from a folder ordinary users can create.
  (
    cd "$build/openssl"
    step openssl-configure 300 ./Configure mingw64 --cross-compile-prefix=$host- CC=gcc-posix CXX=g++-posix \
      --prefix="$prefix" no-shared no-tests no-module no-dso no-engine no-atexit no-autoload-config
    step openssl-generate 600 make build_generated
    step openssl-build 1800 make -j"$jobs" libcrypto.a
  )
  cp "$build/openssl/libcrypto.a" "$prefix/lib/"
  mkdir -p "$prefix/include/openssl"
  cp "$build"/openssl/include/openssl/*.h "$prefix/include/openssl/"

  # zlib with its own configure; minizip has no Windows build, so by hand.
  (
    cd "$build/zlib"
    step zlib-configure 300 env CHOST=$host CC=$cc AR=$host-ar RANLIB=$host-ranlib \
      ./configure --static --prefix="$prefix"
    step zlib-build 600 make -j"$jobs" libz.a
    step zlib-install 300 make install
    cd contrib/minizip
    local_objs=()
    for c in ioapi unzip zip iowin32; do
      step "minizip-$c" 300 $cc -O2 -I"$build/zlib" -c $c.c -o $c.o
      local_objs+=($c.o)
    done
    step minizip-archive 300 $host-ar rcs "$prefix/lib/libminizip.a" "${local_objs[@]}"
    mkdir -p "$prefix/include/minizip"
    cp ioapi.h unzip.h zip.h iowin32.h crypt.h "$prefix/include/minizip/"
  )

  # libsodium: Debian ships the git tree without configure. autoreconf only;
  # autogen.sh would download config.guess when curl is installed.
  (
    cd "$build/libsodium"
    step libsodium-autoreconf 600 autoreconf -fi
    step libsodium-configure 600 ./configure --host=$host --prefix="$prefix" CC=$cc \
      --disable-shared --enable-static --disable-dependency-tracking --disable-ssp
    step libsodium-build 1800 make -j"$jobs"
    step libsodium-install 300 make install
  )

  # protobuf: the lite runtime only; its install target wants the full library,
  # so the headers are copied.
  step protobuf-configure 600 cmake -S "$build/protobuf" -B "$build/protobuf/_build" "${toolchain[@]}" \
    -Dprotobuf_BUILD_TESTS=OFF -Dprotobuf_BUILD_PROTOC_BINARIES=OFF -Dprotobuf_WITH_ZLIB=OFF \
    -Dprotobuf_BUILD_SHARED_LIBS=OFF
  step protobuf-build 1800 cmake --build "$build/protobuf/_build" --target libprotobuf-lite -j "$jobs"
  cp "$build/protobuf/_build/libprotobuf-lite.a" "$prefix/lib/"
  (cd "$build/protobuf/src" && find google \( -name '*.h' -o -name '*.inc' \) -not -path '*/testing/*' \
    -exec cp --parents {} "$prefix/include/" \;)

  # libcurl: plain Winsock HTTP, nothing optional.
  step curl-configure 900 cmake -S "$build/curl" -B "$build/curl/_build" "${toolchain[@]}" \
    -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF -DHTTP_ONLY=ON \
    -DCURL_ENABLE_SSL=OFF -DCURL_USE_LIBPSL=OFF -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF \
    -DUSE_LIBIDN2=OFF -DUSE_WIN32_IDN=OFF -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON \
    -DUSE_WIN32_LDAP=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_NGHTTP2=OFF -DCURL_USE_GSSAPI=OFF \
    -DCMAKE_DISABLE_FIND_PACKAGE_ZLIB=ON -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none \
    -DENABLE_UNIX_SOCKETS=OFF
  step curl-build 1800 cmake --build "$build/curl/_build" -j "$jobs"
  step curl-install 300 cmake --install "$build/curl/_build"

  step pugixml-configure 300 cmake -S "$build/pugixml" -B "$build/pugixml/_build" "${toolchain[@]}" \
    -DPUGIXML_BUILD_TESTS=OFF
  step pugixml-build 900 cmake --build "$build/pugixml/_build" -j "$jobs"
  step pugixml-install 300 cmake --install "$build/pugixml/_build"

  step googletest-configure 300 cmake -S "$build/googletest" -B "$build/googletest/_build" "${toolchain[@]}" \
    -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON
  step googletest-build 900 cmake --build "$build/googletest/_build" -j "$jobs"
  step googletest-install 300 cmake --install "$build/googletest/_build"

  rm -rf "$build"
  rm -f "$prefix/.nimbix-windows-deps-building"
  printf '%s\n' "$key_text" >"$stamp"
  log "built into $prefix"
fi

# The same check against the headers actually installed.
runtime="$(runtime_version)" || die "no protobuf runtime headers in $prefix"
[ "$protoc_version" = "$runtime" ] ||
  die "host protoc is $protoc_version but the cross-built protobuf runtime is $runtime; install protoc $runtime"
log "protoc $protoc_version matches the runtime"

if [ "$check" -eq 1 ]; then
  checkdir="$cache/check-build"
  rm -rf "$checkdir"
  step check-configure 300 cmake -S "$here/windows-deps-check" -B "$checkdir" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw-w64.cmake" -DNIMBIX_WINDOWS_DEPS="$prefix"
  step check-build 600 cmake --build "$checkdir" -j "$jobs"
  step check-imports 60 "$here/windows-deps-check/imports.sh" "$checkdir/windows-deps-check.exe"
  step check-run 600 ctest --test-dir "$checkdir" --output-on-failure --timeout 300
  log "check passed (log: $logs/check-run.log)"
fi

echo "$prefix"
