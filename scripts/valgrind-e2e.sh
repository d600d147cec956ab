#!/usr/bin/env bash
# The optional deep run: the end-to-end test programs of a build tree under valgrind's memcheck.
#   scripts/valgrind-e2e.sh [BUILD_DIR] [GTEST_FILTER]
# Use a build without sanitizers (the release tree `build`, or RelWithDebInfo for readable
# stacks). The service that the tests start runs natively (children are not traced). Any memcheck
# error, or a block definitely lost, fails the run; each program's log stays in BUILD_DIR/valgrind.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
filter=${2:-*}
command -v valgrind >/dev/null || { echo "valgrind is not installed (apt-get install valgrind)" >&2; exit 2; }
if grep -q "NIMBIX_SANITIZE:STRING=[a-z]" "$build/CMakeCache.txt" 2>/dev/null; then
  echo "$build is a sanitizer build; valgrind needs one without" >&2
  exit 2
fi
logs="$build/valgrind"
mkdir -p "$logs"
shopt -s nullglob
programs=("$build"/tests/e2e/e2e_*_test "$build"/tests/upload/upload_e2e_test)
[ ${#programs[@]} -gt 0 ] || { echo "no end-to-end test programs in $build" >&2; exit 2; }
failed=0
for p in "${programs[@]}"; do
  [ -x "$p" ] || continue
  name=$(basename "$p")
  start=$(date +%s)
  # Tests run from the program's folder as under ctest; the time limits of the tests are
  # stretched by valgrind's slowdown, so those that measure time are best filtered out.
  if (cd "$(dirname "$p")" && valgrind --tool=memcheck --error-exitcode=99 --leak-check=full \
        --errors-for-leak-kinds=definite --show-leak-kinds=definite --track-origins=yes \
        --num-callers=30 --log-file="$logs/$name.%p.log" \
        "$p" --gtest_filter="$filter" >"$logs/$name.out" 2>&1); then
    echo "valgrind $name: clean ($(( $(date +%s) - start )) s)"
  else
    echo "valgrind $name: FAILED (see $logs/$name.*)"
    tail -30 "$logs/$name.out"
    failed=1
  fi
done
exit $failed
