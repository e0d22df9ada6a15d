#!/usr/bin/env bash
# One real large case of the OpenDML files (not run in CI): a recording of
# about 5 GiB converted with kvf2avi, and the same packets recorded live on an
# RZ_LARGE_FILES creator. Each file is checked by the tests' structural reader
# (odml_check), by ffprobe (the frame count) and by a seek past 4 GiB in
# ffmpeg and mpv (the picture shown, by its hash) and VLC (if installed: no
# index complaint); the times are compared with cp of the recording and with
# ffmpeg -c copy of the converted file. Prints a markdown table.
#
#   bench/large_file_bench.sh [--gib N] BUILD_DIR
#
# BUILD_DIR: a release build with VELMORA_TESTS=ON and VELMORA_BENCH=ON
# (bin/kvf2avi, bin/make_sample_kvf, bin/odml_check, bin/large_live_record).
# Needs about 4.5 times the recording's size free under TMPDIR (or /tmp):
# about 25 GB for the default 5 GiB; the scratch directory is removed at the
# end.
set -euo pipefail
caller=$PWD
cd "$(dirname "$0")/.."
root=$PWD

gib=5
while [ $# -gt 0 ]; do
  case $1 in
  --gib) gib=$2; shift 2 ;;
  -*) echo "usage: $0 [--gib N] BUILD_DIR" >&2; exit 2 ;;
  *) break ;;
  esac
done
[ $# -eq 1 ] || { echo "usage: $0 [--gib N] BUILD_DIR" >&2; exit 2; }
case $1 in /*) build=$1 ;; *) build=$caller/$1 ;; esac
for tool in kvf2avi make_sample_kvf odml_check large_live_record; do
  [ -x "$build/bin/$tool" ] || { echo "$build/bin/$tool is missing" >&2; exit 1; }
done
for tool in ffmpeg ffprobe; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed (Debian: ffmpeg)" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/large-file-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
need_kib=$((gib * 1024 * 1024 * 45 / 10))
free_kib=$(df -Pk "$work" | awk 'NR == 2 { print $4 }')
if [ "$free_kib" -lt "$need_kib" ]; then
  echo "skipped: $((free_kib / 1024 / 1024)) GiB free under $work, $((need_kib / 1024 / 1024)) GiB needed"
  exit 0
fi

now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f", b - a }'; }

. bench/large_recording.sh
make_large_recording "$work" "$build/bin/make_sample_kvf" $((gib * 1024 * 1024 * 1024))
ffmpeg -nostdin -v error -f h264 -i "$work/clip.h264" -f framemd5 "$work/clip.md5"
grep -v '^#' "$work/clip.md5" | awk -F', ' '{ print $NF }' >"$work/clip.hashes"

sync
t0=$(now); cp "$work/rec.kvf" "$work/copy.kvf"; sync; t1=$(now)
cp_s=$(elapsed "$t0" "$t1"); rm -f "$work/copy.kvf"
# kvf2avi shows its progress on stderr: kept aside, shown when it fails.
t0=$(now)
"$build/bin/kvf2avi" "$work/rec.kvf" "$work/convert.avi" >/dev/null 2>"$work/kvf2avi.err" ||
  { tail -5 "$work/kvf2avi.err" >&2; exit 1; }
sync; t1=$(now)
convert_s=$(elapsed "$t0" "$t1")
t0=$(now); ffmpeg -nostdin -v error -i "$work/convert.avi" -map 0 -c copy "$work/remux.avi"; sync
t1=$(now)
ffmpeg_s=$(elapsed "$t0" "$t1"); rm -f "$work/remux.avi"
t0=$(now); live_line=$("$build/bin/large_live_record" "$work/rec.kvf" "$work/live.avi"); sync
t1=$(now)
live_s=$(elapsed "$t0" "$t1")
recording_bytes=$(stat -c %s "$work/rec.kvf")
rm -f "$work/rec.kvf"

# The picture at a time past 4 GiB in the file, and the one that a seek there shows.
hash_at() { sed -n "$(($1 % (seconds * fps) + 1))p" "$work/clip.hashes"; }
verdict() { [ "$1" = "$2" ] && echo ok || echo "FAILED"; }
rows=()
for name in convert live; do
  avi=$work/$name.avi
  size=$(stat -c %s "$avi")
  check=$("$build/bin/odml_check" --max-segment $((1 << 30)) "$avi" | head -5) || true
  problems=$(echo "$check" | sed -nE 's/.*problems=([0-9]+).*/\1/p')
  segments=$(echo "$check" | sed -nE 's/.*segments=([0-9]+).*/\1/p')
  probed=$(ffprobe -v error -count_packets -select_streams v:0 -show_entries stream=nb_read_packets \
    -of default=nw=1:nk=1 "$avi")
  # The frame that lies at 4.25 GiB of the file (the chunks are about even).
  frame=$(awk -v s="$size" -v f="$frames" 'BEGIN { printf "%d", f * 4.25 * 1073741824 / s }')
  at=$(awk -v n="$frame" -v r=$fps 'BEGIN { printf "%.6f", n / r }')
  want=$(hash_at "$frame")
  ff=$(ffmpeg -nostdin -v error -ss "$at" -i "$avi" -map 0:v -frames:v 1 -f framemd5 - |
    grep -v '^#' | awk -F', ' '{ print $NF }')
  mpv_result=skipped
  if command -v mpv >/dev/null; then
    mpv --no-config --really-quiet --no-audio --start="$at" --frames=1 --o="$work/shot.nut" \
      --ovc=rawvideo "$avi" >/dev/null 2>&1 || true
    shown=$(ffmpeg -nostdin -v error -i "$work/shot.nut" -map 0:v -f framemd5 - 2>/dev/null |
      grep -v '^#' | awk -F', ' '{ print $NF }' | head -1)
    mpv_result=$(verdict "$shown" "$want")
  fi
  vlc_result=skipped
  if command -v cvlc >/dev/null; then
    home=$(mktemp -d); chmod 755 "$home" "$work"; chmod 644 "$avi"; chown nobody "$home" 2>/dev/null || true
    log=$(timeout 120 setpriv --reuid=nobody --regid=nogroup --clear-groups env HOME="$home" \
      cvlc -I dummy -V dummy -A dummy --play-and-exit --start-time="$at" --run-time=2 -v "$avi" 2>&1 || true)
    rm -rf "$home"
    if echo "$log" | grep -qiE "broken or missing index|no key frame set|cannot seek"; then
      vlc_result=FAILED
    elif echo "$log" | grep -qi "opendml"; then
      vlc_result=ok
    else
      vlc_result="no OpenDML note"
    fi
  fi
  rows+=("| $name | $size | $segments | $problems | $probed / $frames | $(verdict "$ff" "$want") | $mpv_result | $vlc_result |")
done

echo "Recording: $recording_bytes bytes, $frames packets (1280x720, about 36 Mbit/s, A-law)."
echo
echo "| file | bytes | segments | reader problems | ffprobe frames | ffmpeg seek past 4 GiB | mpv seek | VLC seek |"
echo "|---|---|---|---|---|---|---|---|"
printf '%s\n' "${rows[@]}"
echo
echo "| step | seconds |"
echo "|---|---|"
echo "| cp of the recording | $cp_s |"
echo "| kvf2avi (conversion) | $convert_s |"
echo "| ffmpeg -c copy of the converted file | $ffmpeg_s |"
echo "| live recording through RZ_AVIPutData | $live_s |"
echo
echo "large_live_record: $live_line"
