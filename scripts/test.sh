#!/usr/bin/env bash
# Sets up the machine, builds the tests twice (normally, and with
# AddressSanitizer + UndefinedBehaviorSanitizer) and runs both, then runs the
# concurrency tests once more under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh

jobs=$(nproc)
./scripts/build.sh out/release -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMORA_TESTS=ON -DVELMORA_BENCH=ON
ctest --test-dir out/release --output-on-failure -j "$jobs"

./scripts/build.sh out/asan -DCMAKE_BUILD_TYPE=Debug -DVELMORA_SANITIZE=ON -DVELMORA_TESTS=ON -DVELMORA_BENCH=OFF
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir out/asan --output-on-failure -j "$jobs"

# The concurrency tests once more under ThreadSanitizer.
./scripts/build.sh out/tsan -DCMAKE_BUILD_TYPE=Debug -DVELMORA_SANITIZE_THREAD=ON -DVELMORA_TESTS=ON -DVELMORA_BENCH=OFF
TSAN_OPTIONS=halt_on_error=1 ctest --test-dir out/tsan --output-on-failure -j "$jobs" -R 'Convert'
