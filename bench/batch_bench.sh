#!/usr/bin/env bash
# Converts a batch of 32 recordings of 16 MiB each with kvf2avi -o, one at a
# time (-j 1), four at a time and at its default, and in the same run copies
# the same files with cp, in one process and in as many processes at once as
# kvf2avi's default: copying is the floor of what a batch can cost.
#   bench/batch_bench.sh [BUILD_DIR] [RUNS]
# BUILD_DIR is a release build with bin/kvf2avi and bin/make_sample_kvf.
# Each figure is the best of RUNS runs, inputs in the page cache.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-out/release}
runs=${2:-3}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

count=32
target=$((16 * 1024 * 1024))
fps=25
size=1280x720
seconds=2
# 720p at 4 Mbit/s, about what a recorder's main stream carries: 2 s make
# about 1 MB, laid out as often as comes nearest to 16 MiB.
ffmpeg -nostdin -v error -y -f lavfi -i "testsrc2=size=$size:rate=$fps,noise=alls=12:allf=t" \
  -frames:v $((seconds * fps)) -an -c:v libx264 -preset ultrafast -pix_fmt yuv420p \
  -b:v 4M -maxrate 4M -bufsize 4M -bf 0 -g "$fps" -keyint_min "$fps" -sc_threshold 0 \
  -x264-params "keyint=$fps:min-keyint=$fps:scenecut=0:bframes=0:repeat-headers=1:aud=0:slices=1:sliced-threads=0" \
  -f h264 "$work/video.h264"
ffmpeg -nostdin -v error -y -f lavfi -i "sine=frequency=440:sample_rate=8000:duration=$seconds" \
  -ac 1 -f alaw "$work/audio.alaw"
"$build/bin/make_sample_kvf" --fps "$fps" --size "$size" "$work/video.h264" "$work/audio.alaw" \
  "$work/pass.kvf" >/dev/null
pass=$(stat -c %s "$work/pass.kvf")
repeat=$(((target + pass / 2) / pass))
"$build/bin/make_sample_kvf" --fps "$fps" --size "$size" --repeat "$repeat" "$work/video.h264" \
  "$work/audio.alaw" "$work/rec.kvf" >/dev/null
mkdir "$work/in"
for i in $(seq -w 1 "$count"); do cp "$work/rec.kvf" "$work/in/rec$i.kvf"; done
bytes=$(stat -c %s "$work/rec.kvf")
total=$((bytes * count))
jobs=$(nproc)
[ "$jobs" -gt 16 ] && jobs=16
echo "batch: $count recordings of $bytes bytes ($(echo "scale=1; $bytes / 1048576" | bc) MiB), $((total / 1048576)) MiB in all; $(nproc) cores, kvf2avi's default -j $jobs"

copy_parallel() {
  printf '%s\0' "$work"/in/*.kvf | xargs -0 -n 1 -P "$jobs" cp -t "$1"
}

# Best wall time of RUNS runs, with the user and system CPU of that run;
# each run writes into an empty folder.
TIMEFORMAT='%R %U %S'
best() {
  local best_line=""
  for _ in $(seq "$runs"); do
    rm -rf "$work/out"
    mkdir "$work/out"
    sync
    local line
    line=$({ time "$@" >/dev/null 2>&1; } 2>&1)
    if [ -z "$best_line" ] || [ "$(echo "${line%% *} < ${best_line%% *}" | bc -l)" = 1 ]; then
      best_line=$line
    fi
  done
  echo "$best_line"
}

cat "$work"/in/*.kvf >/dev/null
row() {
  local name=$1
  shift
  local real user sys
  read -r real user sys <<<"$(best "$@")"
  printf '| %-22s | %7.3f | %8.0f | %7.2f |\n' "$name" "$real" \
    "$(echo "$total / 1048576 / $real" | bc -l)" "$(echo "$user + $sys" | bc -l)"
}
echo
echo "| run                    |  wall s |    MiB/s |   CPU s |"
echo "|------------------------|---------|----------|---------|"
row "kvf2avi -j 1" "$build/bin/kvf2avi" -j 1 -o "$work/out" "$work/in"
row "kvf2avi -j 4" "$build/bin/kvf2avi" -j 4 -o "$work/out" "$work/in"
row "kvf2avi (-j $jobs)" "$build/bin/kvf2avi" -o "$work/out" "$work/in"
row "cp, one process" cp -t "$work/out" "$work"/in/*.kvf
row "cp, $jobs at once" copy_parallel "$work/out"
