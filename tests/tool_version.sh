#!/usr/bin/env bash
# tool_version.sh VERSION TOOL...: each tool's --version prints
# "NAME (Velmora) VERSION" and exits with 0, wherever --version stands ahead
# of "--"; behind "--" it is a file name.
set -uo pipefail
version=$1
shift
failures=0
for tool in "$@"; do
  name=$(basename "$tool")
  for args in "--version" "--help --version" "--no-such-option --version"; do
    # shellcheck disable=SC2086 # the arguments are split on purpose
    out=$("$tool" $args 2>&1)
    status=$?
    if [ "$status" -ne 0 ] || [ "$out" != "$name (Velmora) $version" ]; then
      echo "FAILED: $name $args: status $status, printed '$out'" >&2
      failures=$((failures + 1))
    fi
  done
  if out=$("$tool" -- --version 2>&1) || [[ $out == *"(Velmora)"* ]]; then
    echo "FAILED: $name -- --version took --version for the option" >&2
    failures=$((failures + 1))
  fi
done
[ "$failures" -eq 0 ] && echo "every tool prints version $version"
exit $((failures != 0))
