#!/usr/bin/env bash
# Installs every Debian package that the build, the tests, the fuzzers and the tools need.
# Idempotent: does nothing when all are present, and runs apt-get update at most once.
# With --windows it also installs the mingw-w64 cross toolchain, Wine and what
# scripts/windows-deps.sh needs to fetch and build Debian's source packages.
set -euo pipefail

windows=0
for arg in "$@"; do
  case "$arg" in
    --windows) windows=1 ;;
    *) echo "usage: $0 [--windows]" >&2; exit 2 ;;
  esac
done

packages=(
  build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev clang-format
  libssl-dev zlib1g-dev libminizip-dev libprotobuf-dev protobuf-compiler libsodium-dev
  libcurl4-openssl-dev libgtest-dev libgmock-dev libbenchmark-dev
  libcli11-dev libcpp-httplib-dev libmicrohttpd-dev libsqlite3-dev libpugixml-dev nlohmann-json3-dev
  apksigner openjdk-17-jdk-headless binutils python3 curl hyperfine locales zip unzip
  dpkg-dev file groff-base
  aapt android-framework-res
)

if [ "$windows" -eq 1 ]; then
  packages+=(
    gcc-mingw-w64-x86-64-posix g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev binutils-mingw-w64-x86-64
    wine wine64 autoconf automake libtool make perl xz-utils dpkg-dev
  )
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  SUDO=sudo
else
  SUDO=
fi
echo "setup: installing ${missing[*]}" >&2
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
