#!/usr/bin/env bash
# Time ranges and joins on realistic recorder media (not run in CI): the last
# minute of a recording of about 1 GB (1920x1080, about 4 Mbit/s, 25 fps,
# A-law) cut with kvf2avi --from, against converting a one-minute recording
# of the same media whole; a join of four one-minute recordings with kvf2avi
# --join. Side by side, what a user does without them: convert whole, then
# ffmpeg -ss/-to -c copy, or ffmpeg's concat demuxer -c copy of the whole
# conversions. Times are medians of N runs from the page cache; the results
# are compared by frame count, duration and the hash of the first picture.
# Prints markdown tables.
#
#   bench/clip_bench.sh [--runs N] [--mb N] [--size WxH --rate BITS] BUILD_DIR
#
# --size and --rate change the media (default 1920x1080 at 4M): a lower rate
# puts more packets into the same bytes, and the scan walks every packet.
# BUILD_DIR: a release build with VELMORA_TESTS=ON (bin/kvf2avi and
# bin/make_sample_kvf). Needs about 3.5 times the recording's size free under
# TMPDIR (or /tmp); the scratch directory is removed at the end.
set -euo pipefail
caller=$PWD
cd "$(dirname "$0")/.."

runs=7
mb=1000
size=1920x1080
rate=4M
while [ $# -gt 0 ]; do
  case $1 in
  --runs) runs=$2; shift 2 ;;
  --mb) mb=$2; shift 2 ;;
  --size) size=$2; shift 2 ;;
  --rate) rate=$2; shift 2 ;;
  -*) echo "usage: $0 [--runs N] [--mb N] [--size WxH --rate BITS] BUILD_DIR" >&2; exit 2 ;;
  *) break ;;
  esac
done
[ $# -eq 1 ] || { echo "usage: $0 [--runs N] [--mb N] [--size WxH --rate BITS] BUILD_DIR" >&2; exit 2; }
case $1 in /*) build=$1 ;; *) build=$caller/$1 ;; esac
for tool in kvf2avi make_sample_kvf; do
  [ -x "$build/bin/$tool" ] || { echo "$build/bin/$tool is missing" >&2; exit 1; }
done
for tool in ffmpeg ffprobe; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed (Debian: ffmpeg)" >&2; exit 1; }
done
kvf2avi=$build/bin/kvf2avi

work=$(mktemp -d "${TMPDIR:-/tmp}/clip-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
need_kib=$((mb * 1024 * 35 / 10))
free_kib=$(df -Pk "$work" | awk 'NR == 2 { print $4 }')
if [ "$free_kib" -lt "$need_kib" ]; then
  echo "skipped: $((free_kib / 1024)) MiB free under $work, $((need_kib / 1024)) MiB needed"
  exit 0
fi

# One minute with an IDR every second, as a recorder sends it.
fps=25
seconds=60
ffmpeg -nostdin -v error -y -f lavfi -i "testsrc2=size=$size:rate=$fps,noise=alls=20:allf=t" \
  -frames:v $((seconds * fps)) -an -c:v libx264 -preset ultrafast -pix_fmt yuv420p \
  -b:v $rate -maxrate $rate -bufsize $rate -g $fps \
  -x264-params "keyint=$fps:min-keyint=$fps:scenecut=0:bframes=0:repeat-headers=1:aud=0" \
  -f h264 "$work/clip.h264"
ffmpeg -nostdin -v error -y -f lavfi -i "sine=frequency=440:sample_rate=8000:duration=$seconds" \
  -ac 1 -f alaw "$work/clip.alaw"
lay_out() { "$build/bin/make_sample_kvf" --fps $fps --size $size "$@" >/dev/null; }
lay_out "$work/clip.h264" "$work/clip.alaw" "$work/one.kvf"
pass=$(stat -c %s "$work/one.kvf")
repeat=$(((mb * 1000 * 1000 + pass - 1) / pass))
lay_out --repeat $repeat "$work/clip.h264" "$work/clip.alaw" "$work/rec.kvf"
total=$((seconds * repeat)) # seconds in rec.kvf
from=$((total - seconds))
parts=("$work/one.kvf" "$work/one.kvf" "$work/one.kvf" "$work/one.kvf")

# The whole conversions that ffmpeg starts from, and its concat list.
"$kvf2avi" "$work/rec.kvf" "$work/whole.avi" >/dev/null 2>&1
"$kvf2avi" "$work/one.kvf" "$work/one.avi" >/dev/null 2>&1
: >"$work/list.txt"
for _ in "${parts[@]}"; do echo "file '$work/one.avi'" >>"$work/list.txt"; done

ms() { date +%s%N; }
declare -A times
run() { # NAME COMMAND...: one timed run, its output discarded
  local name=$1 t0 t1
  shift
  t0=$(ms)
  "$@" >/dev/null 2>"$work/err" || { cat "$work/err" >&2; exit 1; }
  t1=$(ms)
  times[$name]+="$(((t1 - t0) / 1000)) "
}
median() { tr ' ' '\n' <<<"$1" | grep . | sort -n | awk '{ a[NR] = $1 } END { printf "%.1f", a[int((NR + 1) / 2)] / 1000 }'; }

cat "$work"/*.kvf "$work"/*.avi >/dev/null
for ((r = 0; r < runs; r++)); do
  run one "$kvf2avi" "$work/one.kvf" "$work/k_one.avi"
  run last "$kvf2avi" --from $from "$work/rec.kvf" "$work/k_last.avi"
  run mid "$kvf2avi" --from $((total / 2)) --duration $seconds "$work/rec.kvf" "$work/k_mid.avi"
  run ff_last ffmpeg -nostdin -v error -y -ss $from -to $total -i "$work/whole.avi" -c copy \
    "$work/f_last.avi"
  run join "$kvf2avi" --join -o "$work/k_join.avi" "${parts[@]}"
  run ff_join ffmpeg -nostdin -v error -y -f concat -safe 0 -i "$work/list.txt" -c copy \
    "$work/f_join.avi"
  run whole_one "$kvf2avi" "$work/one.kvf" "$work/w_one.avi"
done
# Converting whole costs the same whichever part is wanted: once is enough.
run whole "$kvf2avi" "$work/rec.kvf" "$work/whole.avi"

frames() { ffprobe -v error -select_streams "$2" -count_packets -show_entries stream=nb_read_packets \
  -of csv=p=0 "$1"; }
duration() { ffprobe -v error -show_entries format=duration -of csv=p=0 "$1"; }
first_hash() { ffmpeg -nostdin -v error "${@:2}" -i "$1" -map 0:v:0 -frames:v 1 -f framemd5 - |
  grep -v '^#' | awk -F', ' '{ print $NF }'; }
decode_warnings() { ffmpeg -nostdin -v warning -i "$1" -f null - 2>&1 | grep -vc 'Guessed Channel Layout' || true; }

echo "Recording: $(stat -c %s "$work/rec.kvf") bytes, ${total} s of $size at $fps fps, $rate" \
  "with A-law; medians of $runs runs, ms"
echo
echo "| job | command | ms |"
echo "|---|---|---|"
echo "| a one-minute recording, whole | kvf2avi one.kvf | $(median "${times[one]}") |"
echo "| the last minute of the 1 GB recording | kvf2avi --from $from rec.kvf | $(median "${times[last]}") |"
echo "| a minute in the middle | kvf2avi --from $((total / 2)) --duration $seconds rec.kvf | $(median "${times[mid]}") |"
echo "| the 1 GB recording, whole | kvf2avi rec.kvf | $(median "${times[whole]}") |"
echo "| then its last minute | ffmpeg -ss $from -to $total -i whole.avi -c copy | $(median "${times[ff_last]}") |"
echo "| four one-minute recordings joined | kvf2avi --join -o OUT one.kvf x4 | $(median "${times[join]}") |"
echo "| each converted whole | kvf2avi one.kvf (x4) | $(median "${times[whole_one]}") x 4 |"
echo "| then joined | ffmpeg -f concat -i list -c copy | $(median "${times[ff_join]}") |"
echo
echo "| output | video frames | audio chunks | duration (s) | first picture | decode warnings |"
echo "|---|---|---|---|---|---|"
want_last=$(first_hash "$work/whole.avi" -ss $from)
want_join=$(first_hash "$work/one.avi")
for f in k_last f_last k_join f_join; do
  case $f in *last) want=$want_last ;; *) want=$want_join ;; esac
  hash=$(first_hash "$work/$f.avi")
  [ "$hash" = "$want" ] && shown="that of the whole at its time" || shown="differs ($hash)"
  echo "| $f.avi | $(frames "$work/$f.avi" v:0) | $(frames "$work/$f.avi" a:0) |" \
    "$(duration "$work/$f.avi") | $shown | $(decode_warnings "$work/$f.avi") |"
done
