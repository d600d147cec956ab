#!/usr/bin/env bash
# The main job: sets up the machine, builds Nimbix and shows what it does.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
build=${NIMBIX_BUILD_DIR:-$root/build}
"$root/scripts/build.sh" "$build"
echo "Nimbix built: $build/src/libNimbix.so"
cd "$build" && ctest --parallel "$(nproc)" --timeout 300 | tail -3
