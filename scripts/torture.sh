#!/usr/bin/env bash
# The torture test: every allocation of an operation failed in turn (Linux with glibc).
#   scripts/torture.sh [BUILD_DIR] [--full] [--valgrind [GTEST_FILTER]]
# Configures and builds BUILD_DIR (default build-torture) with NIMBIX_TORTURE=ON, optimised and
# with assertions, and runs the torture tests through CTest: by default the subset CI runs
# (every allocation for the APK pass and the manifest extraction, a stride for the query and the
# upload); --full fails every allocation of every operation; --valgrind runs the test program
# under valgrind's memcheck instead (slow; GTEST_FILTER chooses the tests, by default the
# manifest extraction by memory).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build-torture
full=0
valgrind=0
filter='*TortureApk.ManifestByMemory*'
while [ $# -gt 0 ]; do
  case $1 in
    --full) full=1 ;;
    --valgrind) valgrind=1; if [ $# -gt 1 ] && [ "${2#--}" = "$2" ]; then filter=$2; shift; fi ;;
    *) build=$1 ;;
  esac
  shift
done
build=$(realpath -m "$build")
jobs=${NIMBIX_JOBS:-$(nproc)}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g" \
  -DNIMBIX_TORTURE=ON >/dev/null
cmake --build "$build" --parallel "$jobs" --target torture_test
if [ "$valgrind" = 1 ]; then
  NIMBIX_TORTURE_FULL=$full valgrind --error-exitcode=1 --leak-check=full \
    --errors-for-leak-kinds=definite "$build/tests/torture/torture_test" --gtest_filter="$filter"
  exit
fi
cd "$build"
log=$build/torture.log
set +e
NIMBIX_TORTURE_FULL=$full ctest --verbose --parallel "$jobs" --timeout 3600 -L torture >"$log" 2>&1
rc=$?
set -e
# Each operation's line names how many allocations it makes and how far the failures went.
grep -E '^[0-9]+: torture ' "$log" | sed 's/^[0-9]*: //' | sort
grep -E 'tests passed|tests failed|\*\*\*Failed|Timeout' "$log" || true
[ "$rc" = 0 ] || { grep -E 'Failure|FAILED' "$log" | head -40; echo "see $log"; }
exit "$rc"
