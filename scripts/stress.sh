#!/usr/bin/env bash
# Runs the stress test for longer than the suite does: 64 creators on 64
# threads converting and recording for SECONDS (default 60), then the full
# creator table and a thousand conversions in a row, with the descriptor,
# thread and memory figures it prints.
#
#   scripts/stress.sh [SECONDS] [BUILD_DIR]
#
# BUILD_DIR defaults to out/release; it is configured and built when needed.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
build=${2:-out/release}
if ! [[ $seconds =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: $0 [SECONDS] [BUILD_DIR]" >&2
  exit 2
fi

if [[ -f "$build/build.ninja" ]]; then
  cmake --build "$build" --target stress_test
else
  ./scripts/build.sh "$build" -DVELMORA_TESTS=ON
fi
VELMORA_STRESS_SECONDS=$seconds "$build/bin/stress_test"
