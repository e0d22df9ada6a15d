#!/usr/bin/env bash
# Makes samples/sample.kvf, the sample recording: 4 s of 352x288 H.264 at
# 25 fps (libx264: no B-frames, an IDR with SPS and PPS every second, Annex-B,
# no access unit delimiters) with a 440 Hz tone in G.711 A-law, laid out by
# make_sample_kvf as the recorder writes a recording file. The file is
# committed; run this only to change it. With the same ffmpeg and libx264 it
# makes the same bytes again.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=4
fps=25
size=352x288
crf=23
tone_hz=440
out=samples/sample.kvf
build=out/sample-tools

./scripts/setup.sh
cmake -S . -B "$build" -G Ninja -DVELMORA_WERROR=ON -DVELMORA_TESTS=ON -DVELMORA_BENCH=OFF >/dev/null
cmake --build "$build" --target make_sample_kvf

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# One thread keeps libx264's output the same from run to run.
ffmpeg -nostdin -v error -y -f lavfi -i "testsrc=size=$size:rate=$fps" \
  -frames:v $((seconds * fps)) -an -c:v libx264 -profile:v baseline -pix_fmt yuv420p \
  -crf "$crf" -bf 0 -g "$fps" -keyint_min "$fps" -sc_threshold 0 -threads 1 \
  -x264-params "keyint=$fps:min-keyint=$fps:scenecut=0:bframes=0:open-gop=0:repeat-headers=1:aud=0:slices=1:sliced-threads=0" \
  -f h264 "$work/video.h264"
ffmpeg -nostdin -v error -y -f lavfi -i "sine=frequency=$tone_hz:sample_rate=8000:duration=$seconds" \
  -ac 1 -f alaw "$work/audio.alaw"

mkdir -p "$(dirname "$out")"
"$build/bin/make_sample_kvf" --fps "$fps" --size "$size" "$work/video.h264" "$work/audio.alaw" "$out"
sha256sum "$out"
