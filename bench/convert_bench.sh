#!/usr/bin/env bash
# Converts a generated recording of at least 256 MB with kvf2avi and, in the
# same run, times what it is compared with: copying the file (cp, the floor)
# and remuxing the same H.264 and G.711 into AVI with ffmpeg -c copy.
#   bench/convert_bench.sh [BUILD_DIR] [RUNS]
# BUILD_DIR is a release build with bin/kvf2avi and bin/make_sample_kvf.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-out/release}
runs=${2:-3}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

seconds=64
fps=25
size=1280x720
# Noise keeps libx264 near its bit rate: about 36 Mbit/s, 290 MB in 64 s.
ffmpeg -nostdin -v error -y -f lavfi -i "testsrc2=size=$size:rate=$fps,noise=alls=24:allf=t" \
  -frames:v $((seconds * fps)) -an -c:v libx264 -preset ultrafast -pix_fmt yuv420p \
  -b:v 36M -maxrate 36M -bufsize 36M -bf 0 -g "$fps" -keyint_min "$fps" -sc_threshold 0 \
  -x264-params "keyint=$fps:min-keyint=$fps:scenecut=0:bframes=0:repeat-headers=1:aud=0:slices=1:sliced-threads=0" \
  -f h264 "$work/video.h264"
ffmpeg -nostdin -v error -y -f lavfi -i "sine=frequency=440:sample_rate=8000:duration=$seconds" \
  -ac 1 -f alaw "$work/audio.alaw"
"$build/bin/make_sample_kvf" --fps "$fps" --size "$size" "$work/video.h264" "$work/audio.alaw" \
  "$work/in.kvf" >/dev/null
bytes=$(stat -c %s "$work/in.kvf")
echo "recording: $bytes bytes ($((bytes / 1048576)) MiB), $((seconds * fps)) packets"
if [ "$bytes" -lt $((256 * 1024 * 1024)) ]; then
  echo "the recording is smaller than 256 MB" >&2
  exit 1
fi

# Best of several runs, all from the page cache.
best() {
  local best_s=""
  for _ in $(seq "$runs"); do
    local t0 t1 s
    t0=$(date +%s.%N)
    "$@" >/dev/null 2>&1
    t1=$(date +%s.%N)
    s=$(echo "$t1 - $t0" | bc -l)
    if [ -z "$best_s" ] || [ "$(echo "$s < $best_s" | bc -l)" = 1 ]; then best_s=$s; fi
  done
  printf '%.3f' "$best_s"
}

cat "$work/in.kvf" >/dev/null
t_kvf=$(best "$build/bin/kvf2avi" "$work/in.kvf" "$work/out.avi")
t_cp=$(best cp "$work/in.kvf" "$work/copy.kvf")
t_ff=$(best ffmpeg -nostdin -v error -y -f h264 -framerate "$fps" -i "$work/video.h264" \
  -f alaw -ar 8000 -ac 1 -i "$work/audio.alaw" -c copy "$work/ffmpeg.avi")

printf 'kvf2avi          %s s\n' "$t_kvf"
printf 'cp               %s s\n' "$t_cp"
printf 'ffmpeg -c copy   %s s\n' "$t_ff"
printf 'kvf2avi / cp     %.2f\n' "$(echo "$t_kvf / $t_cp" | bc -l)"
printf 'kvf2avi / ffmpeg %.2f\n' "$(echo "$t_kvf / $t_ff" | bc -l)"
