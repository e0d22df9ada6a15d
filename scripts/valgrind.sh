#!/usr/bin/env bash
# Runs the live-recording, conversion and fault-injection tests of a built
# tree under Valgrind's memcheck; exits nonzero on any memory error or on a
# block that is definitely lost.
#
#   scripts/valgrind.sh BUILD_DIR
#
# Each program's log goes to BUILD_DIR/valgrind/PROGRAM.log.
set -euo pipefail

if [[ $# -ne 1 ]]; then
  echo "usage: $0 BUILD_DIR" >&2
  exit 2
fi
build=$(cd "$1" && pwd)
if ! command -v valgrind >/dev/null; then
  echo "valgrind is not installed (Debian package: valgrind)" >&2
  exit 2
fi

programs=(live_recording_test convert_test fault_injection_test index_memory_test)
for program in "${programs[@]}"; do
  if [[ ! -x "$build/bin/$program" ]]; then
    echo "$build/bin/$program is missing: build the tree first" >&2
    exit 2
  fi
done

logs="$build/valgrind"
mkdir -p "$logs"
failed=0
for program in "${programs[@]}"; do
  log="$logs/$program.log"
  start=$SECONDS
  # The tests end with RZ_AVICreatorCleanup, which waits for every
  # conversion worker, so no worker is cut off at exit. A program's own
  # operator new (index_memory_test's fails on demand) stays in place: it
  # takes its memory from malloc, which Valgrind watches.
  if valgrind --tool=memcheck --soname-synonyms=somalloc=nouserintercepts \
      --error-exitcode=1 --leak-check=full \
      --errors-for-leak-kinds=definite --track-fds=no --log-file="$log" \
      "$build/bin/$program" --gtest_brief=1 >"$logs/$program.out" 2>&1; then
    status=passed
  else
    status=FAILED
    failed=1
  fi
  errors=$(grep -h "ERROR SUMMARY" "$log" | tail -1 | sed 's/^==[0-9]*== //' || true)
  # Absent when every block was freed.
  lost=$(grep -h "definitely lost" "$log" | tail -1 | sed 's/^==[0-9]*== *//' || true)
  echo "$program: $status in $((SECONDS - start)) s; ${errors:-no summary}; ${lost:-definitely lost: 0 bytes}"
  if [[ $status == FAILED ]]; then
    tail -n 20 "$logs/$program.out"
    echo "(valgrind log: $log)"
  fi
done
exit "$failed"
