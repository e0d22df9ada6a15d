#!/usr/bin/env bash
# Repairs a live recording of about 1 GB whose recorder was killed with
# SIGKILL (and whose last chunk was then cut short, as a crash in the middle
# of a write leaves it) with avirepair, and compares that with copying the
# same file (cp, the floor of any tool that rewrites it) and with a second
# avirepair run on the repaired file (already complete: read, left alone).
# Times are medians of N runs (at least 5, the default), each command reading
# from the page cache after a sync. Prints a markdown table.
#
# Then, for the players, a recording of 60 s killed at 36 s is left
# unrepaired and given to mpv and VLC, where installed (VLC runs as nobody,
# since it refuses root): what each reads of it, and what it says.
#
#   bench/repair_bench.sh [--runs N] BUILD_DIR
#
# BUILD_DIR: a release build with VELMORA_TESTS=ON (bin/avirepair and
# bin/crash_recorder). The recording: 64 s of 1280x720 H.264 at about
# 4 Mbit/s from libx264 with 40 ms of A-law in front of every picture, sent
# 32 times over (about 1.0 GB, 51200 packets, 102400 chunks). Scratch data,
# some 3 GB, goes to a directory under TMPDIR (or /tmp), removed at the end.
set -euo pipefail
caller=$PWD
cd "$(dirname "$0")/.."
root=$PWD

runs=5
while [ $# -gt 0 ]; do
  case $1 in
  --runs) runs=$2; shift 2 ;;
  -*) echo "usage: $0 [--runs N] BUILD_DIR" >&2; exit 2 ;;
  *) break ;;
  esac
done
if [ $# -ne 1 ] || [ "$runs" -lt 5 ]; then
  echo "usage: $0 [--runs N (>= 5)] BUILD_DIR" >&2
  exit 2
fi
absolute() { case $1 in /*) echo "$1" ;; *) [ -e "$caller/$1" ] && echo "$caller/$1" || echo "$root/$1" ;; esac; }
build=$(absolute "$1")
avirepair=$build/bin/avirepair
recorder=$build/bin/crash_recorder
for tool in "$avirepair" "$recorder"; do
  [ -x "$tool" ] || { echo "$tool is missing (a build with VELMORA_TESTS=ON?)" >&2; exit 1; }
done
command -v ffmpeg >/dev/null || { echo "ffmpeg is missing (scripts/setup.sh main)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/repair-bench.XXXXXX")
recorder_pid=""
cleanup() {
  [ -n "$recorder_pid" ] && kill -9 "$recorder_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

fps=25
seconds=64
loops=32
echo "making the clip (${seconds} s of 1280x720 at about 4 Mbit/s) ..." >&2
ffmpeg -nostdin -v error -y -f lavfi -i "testsrc2=size=1280x720:rate=$fps" \
  -frames:v $((seconds * fps)) -an -c:v libx264 -preset veryfast -profile:v main -pix_fmt yuv420p \
  -b:v 4M -maxrate 4M -bufsize 8M -bf 0 -g $fps -keyint_min $fps -sc_threshold 0 \
  -x264-params "keyint=$fps:min-keyint=$fps:scenecut=0:bframes=0:open-gop=0:repeat-headers=1:aud=0:slices=1:sliced-threads=0" \
  -f h264 "$work/clip.h264"
ffmpeg -nostdin -v error -y -f lavfi -i "sine=frequency=440:sample_rate=8000:duration=$seconds" \
  -ac 1 -f alaw "$work/clip.alaw"
"$recorder" --pack "$work/clip.h264" "$work/clip.alaw" "$work/clip.pkt"

# Records the packets file $1 ($3 times over) into $2 and kills the recorder
# with SIGKILL once it has taken $4 packets.
record_and_kill() {
  local fifo=$work/said
  rm -f "$fifo"
  mkfifo "$fifo"
  "$recorder" --loop "$3" --pause-after "$4" "$1" "$2" >"$fifo" &
  recorder_pid=$!
  local said
  read -r said <"$fifo"
  kill -9 "$recorder_pid"
  wait "$recorder_pid" 2>/dev/null || true
  recorder_pid=""
  [ "$said" = "$4" ] || { echo "the recorder said '$said', not $4" >&2; exit 1; }
}

packets=$((seconds * fps * loops))
kill_at=$((packets - 10))
echo "recording $packets packets, killed after packet $kill_at ..." >&2
record_and_kill "$work/clip.pkt" "$work/crashed.avi" "$loops" "$kill_at"
# The crash came in the middle of writing the last packet: its video chunk
# lacks its last 1000 bytes.
truncate -s -1000 "$work/crashed.avi"
size=$(stat -c %s "$work/crashed.avi")

ms() { echo $(($(date +%s%N) / 1000000)); }
# Milliseconds of one run of the command, after a sync.
timed() {
  sync
  local t0 t1
  t0=$(ms)
  "$@" >/dev/null
  t1=$(ms)
  echo $((t1 - t0))
}
median() { printf '%s\n' "$@" | sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }

cat "$work/crashed.avi" >/dev/null # into the page cache
repair=() again=() copy=()
for ((run = 1; run <= runs; run++)); do
  cp "$work/crashed.avi" "$work/work.avi"
  repair+=("$(timed "$avirepair" "$work/work.avi")")
  again+=("$(timed "$avirepair" "$work/work.avi")")
  copy+=("$(timed cp "$work/crashed.avi" "$work/copy.avi")")
  rm -f "$work/copy.avi"
done
line=$("$avirepair" "$work/work.avi")
cp "$work/crashed.avi" "$work/check.avi"
repaired_line=$("$avirepair" "$work/check.avi")

echo
echo "## avirepair of a crashed live recording ($((size / 1000000)) MB, $packets packets sent, killed after $kill_at, its last chunk cut)"
echo
echo "    $repaired_line"
echo "    $line"
echo
echo "| command | median ms ($runs runs) | runs (ms) |"
echo "|---|---:|---|"
echo "| avirepair (repair) | $(median "${repair[@]}") | ${repair[*]} |"
echo "| avirepair (already complete) | $(median "${again[@]}") | ${again[*]} |"
echo "| cp of the crashed file | $(median "${copy[@]}") | ${copy[*]} |"
rm -f "$work/work.avi" "$work/check.avi" "$work/crashed.avi"

# --- Players on a crashed file, unrepaired -------------------------------------
players_packets=$((60 * fps))
players_kill=$((36 * fps))
head_packets=$((1 + (players_kill - 1) / 25 * 25))
record_and_kill "$work/clip.pkt" "$work/player.avi" 1 "$players_kill"
echo
echo "## Players on a $((players_packets / fps)) s recording killed at $((players_kill / fps)) s, unrepaired"
echo
echo "The head describes the first $head_packets packets ($(echo "scale=2; $head_packets / $fps" | bc) s); the file holds $players_kill."
echo
if command -v mpv >/dev/null; then
  set +e
  mpv --no-config --untimed --vo=null --ao=null --ao-null-untimed --msg-level=all=warn \
    "$work/player.avi" >"$work/mpv.log" 2>&1
  status=$?
  mpv --no-config --msg-level=all=error --vf=scale=160:90 --o="$work/mpv.mkv" --ovc=mpeg2video \
    --oac=pcm_s16le "$work/player.avi" >>"$work/mpv.log" 2>&1
  set -e
  frames=$(ffprobe -v error -count_packets -select_streams v:0 -show_entries stream=nb_read_packets \
    -of default=nw=1:nk=1 "$work/mpv.mkv" 2>/dev/null || echo "?")
  echo "- mpv: exit status $status; its encoding of the file holds $frames pictures; says:"
  sed 's/^/      /' "$work/mpv.log" | sort | uniq -c | sed 's/^/    /' | head -n 10
else
  echo "- mpv: not installed"
fi
if command -v cvlc >/dev/null; then
  vlc_home=$work/vlc-home
  mkdir -p "$vlc_home"
  chmod 755 "$work"
  chmod 644 "$work/player.avi"
  chown nobody:nogroup "$vlc_home" 2>/dev/null || true
  as_nobody=()
  [ "$(id -u)" -eq 0 ] && as_nobody=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
  for index in ask fix; do
    option=()
    [ "$index" = fix ] && option=(--avi-index=3)
    set +e
    "${as_nobody[@]}" env HOME="$vlc_home" cvlc -I dummy -V dummy -A dummy --play-and-exit -v \
      "${option[@]}" --sout "#std{access=file,mux=mkv,dst=$vlc_home/vlc-$index.mkv}" \
      "$work/player.avi" >"$work/vlc-$index.log" 2>&1
    status=$?
    set -e
    frames=$(ffprobe -v error -count_packets -select_streams v:0 -show_entries \
      stream=nb_read_packets -of default=nw=1:nk=1 "$vlc_home/vlc-$index.mkv" 2>/dev/null || echo "?")
    echo "- VLC (--avi-index $([ "$index" = fix ] && echo 3 || echo "0, ask: the dummy interface cannot")): exit status $status;" \
      "its remux of the file holds $frames pictures; says:"
    grep -E "avi demux|avi stream" "$work/vlc-$index.log" | sed 's/^\[[0-9a-f]*\] //' | sort |
      uniq -c | sed 's/^/    /' | head -n 10
  done
else
  echo "- VLC: not installed (Debian: vlc-bin vlc-plugin-base)"
fi
