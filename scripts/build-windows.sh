#!/usr/bin/env bash
# Builds Nimbix.dll, the network library, the companion stand-ins, nimbix.exe and the tests for
# 64-bit Windows with Debian's mingw-w64, from a fresh machine:
#
#   scripts/build-windows.sh [BUILD_DIR] [--test] [extra cmake arguments...]
#
# BUILD_DIR defaults to build-win. The Windows tree shares the development key set of the
# Linux tree (NIMBIX_HOST_BUILD, default build), whose nimbix-cloud serves the Windows tests;
# that tree is built first. --test then runs the suite under Wine (which also holds nimbix.exe
# apk-info against the Linux nimbix on every APK fixture).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

build=build-win
test=0
extra=()
if [ $# -gt 0 ] && [ "${1#-}" = "$1" ]; then
  build=$1
  shift
fi
for arg in "$@"; do
  case "$arg" in
    --test) test=1 ;;
    -h | --help)
      sed -n '2,10s/^# \{0,1\}//p' "$0"
      exit 0
      ;;
    *) extra+=("$arg") ;;
  esac
done
host=${NIMBIX_HOST_BUILD:-$root/build}
jobs=$(nproc)

step() {
  local name=$1 start=$SECONDS
  shift
  echo "build-windows: $name" >&2
  "$@"
  echo "build-windows: $name took $((SECONDS - start)) s" >&2
}

step setup scripts/setup.sh --windows
step "Linux tree $host" scripts/build.sh "$host"
prefix=$(step dependencies scripts/windows-deps.sh)
host=$(cd "$host" && pwd)

step configure cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw-w64.cmake" \
  -DNIMBIX_WINDOWS_DEPS="$prefix" \
  -DNIMBIX_DEV_KEY_SET="$host/dev-keys/nimbix-dev.keys" \
  -DNIMBIX_HOST_BUILD="$host" \
  -DNIMBIX_HOST_CLOUD="$host/tools/cloud/nimbix-cloud" \
  "${extra[@]}" >/dev/null
step build cmake --build "$build" --parallel "$jobs"

if [ "$test" -eq 1 ]; then
  # Every test program runs under scripts/wine-run.sh (the toolchain file's emulator). Wine now
  # and then fails to start one of many programs started at once (seen in CI: a nonzero status
  # after 0.04 s with no output at all, once in some 500), so a failed test runs once more; one
  # that fails twice fails the suite, and the first failure stays in the log.
  step "suite under Wine" ctest --test-dir "$build" --output-on-failure --parallel "$jobs" --timeout 600 \
    --repeat until-pass:2
fi
echo "build-windows: done: $build" >&2
