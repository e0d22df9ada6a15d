#!/usr/bin/env bash
# Compares the dynamic symbols that a shared library defines with a list.
set -euo pipefail
library=$1
expected=$2
actual=$(nm -D --defined-only "$library" | awk '{print $3}' | sort)
if ! diff -u <(sort "$expected") <(echo "$actual"); then
  echo "exports of $library differ from $expected" >&2
  exit 1
fi
echo "exports match: $(echo "$actual" | wc -l) symbols"
