#!/usr/bin/env bash
# Sets up the machine (everything, the test tools included) and runs every
# test: the suite built normally and with AddressSanitizer +
# UndefinedBehaviorSanitizer, the concurrency tests under ThreadSanitizer, the
# recording and conversion tests under Valgrind, the fuzz targets for a
# bounded time, the Windows DLL's tests under Wine, and the packages and the
# Python binding as their clients use them.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh main test

jobs=$(nproc)
./scripts/build.sh out/release -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMORA_TESTS=ON -DVELMORA_BENCH=ON
ctest --test-dir out/release --output-on-failure -j "$jobs"

# The CMake package, pkg-config file and Debian package, with a C client
# built against each; the Python package installed with pip, and its tests.
./scripts/test-packaging.sh

# A cross configure for Windows needs no option besides the toolchain file.
for arch in x86_64 i686; do
  rm -rf out/windows-configure
  cmake -S . -B out/windows-configure -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-$arch.cmake >/dev/null
done

./scripts/build.sh out/asan -DCMAKE_BUILD_TYPE=Debug -DVELMORA_SANITIZE=ON -DVELMORA_TESTS=ON -DVELMORA_BENCH=OFF
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir out/asan --output-on-failure -j "$jobs"

# The concurrency tests once more under ThreadSanitizer. kvf2avi's tests of
# signals stay out: under it a SIGHUP now and then reaches the tool only
# after its conversion has ended (they run in every other build).
./scripts/build.sh out/tsan -DCMAKE_BUILD_TYPE=Debug -DVELMORA_SANITIZE_THREAD=ON -DVELMORA_TESTS=ON -DVELMORA_BENCH=OFF
TSAN_OPTIONS=halt_on_error=1 VELMORA_STRESS_SECONDS=5 \
  ctest --test-dir out/tsan --output-on-failure -j "$jobs" -R 'Convert|Stress|TableThreads|Kvf2avi|BlockRing|RecordingReader' \
  -E 'Kvf2aviScripted\.Signal'

# The live-recording, conversion and fault tests under Valgrind's memcheck.
./scripts/valgrind.sh out/release

# The fuzz targets, side by side, for a minute each.
./scripts/fuzz.sh 60

# The Windows DLL, cross-built and tested under Wine.
./scripts/test-windows.sh
