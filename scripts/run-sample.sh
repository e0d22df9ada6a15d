#!/usr/bin/env bash
# Sets up the machine, builds the library and shows what it exports.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
./scripts/build.sh out/release -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMORA_TESTS=OFF -DVELMORA_BENCH=OFF
echo "libvelmora.so exports:"
nm -D --defined-only out/release/bin/libvelmora.so | awk '{print "  " $3}'
