#!/usr/bin/env bash
# Regenerates the seed corpus under tests/fuzz/corpus/ from real media (needs
# ffmpeg with libx264), with the fuzz build in out/fuzz. The corpus is
# committed; CI runs from it and never calls this.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=out/fuzz
cmake -S . -B "$build" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DVELMORA_FUZZ=ON -DVELMORA_WERROR=ON -DVELMORA_TESTS=OFF -DVELMORA_BENCH=OFF >/dev/null
cmake --build "$build" --target fuzz_make_corpus

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$build/bin/fuzz_make_corpus" "$work"
for dir in "$work"/*/; do
  target=$(basename "$dir")
  rm -rf "tests/fuzz/corpus/$target"
  mkdir -p "tests/fuzz/corpus/$target"
  cp "$dir"/* "tests/fuzz/corpus/$target/"
done
du -ab tests/fuzz/corpus | sort -k2
