#!/usr/bin/env bash
# avirepair on an OpenDML recording of the library's own 1 GiB segments
# (not run in CI): a recording of about 2.5 GiB recorded live on an
# RZ_LARGE_FILES creator and stopped, then damaged inside its closed second
# segment (an audio chunk written twice, a 4 KiB page zeroed, 1 and 2 bytes
# inserted into a video payload), each copy repaired. For each: the packets
# that ffprobe reads before and after, what avirepair says, whether a second
# run leaves the file as it is, and the time of the repair. Damage in a closed
# segment must cost the damaged bytes only, never the segments behind it.
#
#   bench/repair_odml_bench.sh [--gib N] BUILD_DIR
#
# BUILD_DIR: a release build with VELMORA_TESTS=ON and VELMORA_BENCH=ON
# (bin/avirepair, bin/make_sample_kvf, bin/large_live_record). Needs about 4
# times the recording's size free under TMPDIR (or /tmp); the scratch
# directory is removed at the end.
set -euo pipefail
caller=$PWD
cd "$(dirname "$0")/.."

gib=2.5
while [ $# -gt 0 ]; do
  case $1 in
  --gib) gib=$2; shift 2 ;;
  -*) echo "usage: $0 [--gib N] BUILD_DIR" >&2; exit 2 ;;
  *) break ;;
  esac
done
[ $# -eq 1 ] || { echo "usage: $0 [--gib N] BUILD_DIR" >&2; exit 2; }
case $1 in /*) build=$1 ;; *) build=$caller/$1 ;; esac
for tool in avirepair make_sample_kvf large_live_record; do
  [ -x "$build/bin/$tool" ] || { echo "$build/bin/$tool is missing" >&2; exit 1; }
done
for tool in ffmpeg ffprobe python3; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/repair-odml-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
bytes=$(awk -v g="$gib" 'BEGIN { printf "%d", g * 1073741824 }')
need_kib=$((bytes / 1024 * 4))
free_kib=$(df -Pk "$work" | awk 'NR == 2 { print $4 }')
if [ "$free_kib" -lt "$need_kib" ]; then
  echo "skipped: $((free_kib / 1024 / 1024)) GiB free under $work, $((need_kib / 1024 / 1024)) GiB needed"
  exit 0
fi

. bench/large_recording.sh
make_large_recording "$work" "$build/bin/make_sample_kvf" "$bytes"
"$build/bin/large_live_record" "$work/rec.kvf" "$work/live.avi" >/dev/null
rm -f "$work/rec.kvf"

# The offset of a chunk of the given code in the middle of the second
# segment: the segments are walked by their RIFF lengths, the chunks of the
# second one by theirs.
chunk_in_second_segment() {
  python3 - "$work/live.avi" "$1" <<'PY'
import struct, sys
path, code = sys.argv[1], sys.argv[2].encode()
with open(path, 'rb') as f:
    def at(pos, n):
        f.seek(pos)
        return f.read(n)
    first_end = 8 + struct.unpack('<I', at(4, 4))[0]
    riff, length = struct.unpack('<4sI', at(first_end, 8))
    assert riff == b'RIFF', riff
    middle = first_end + length // 2
    pos = first_end + 24  # RIFF, length, AVIX, LIST, length, movi
    while True:
        cid, n = struct.unpack('<4sI', at(pos, 8))
        if pos >= middle and cid == code:
            print(pos, n)
            break
        pos += 8 + n + (n & 1)
PY
}

packets() {
  ffprobe -v error -count_packets -select_streams v:0 -show_entries stream=nb_read_packets \
    -of default=nw=1:nk=1 "$1" 2>/dev/null || echo "?"
}
ms() { echo $(($(date +%s%N) / 1000000)); }

# Writes the damaged copy $work/damaged.avi: kind duplicate, zero-page,
# insert1 or insert2.
damage() {
  local kind=$1 offset length
  case $kind in
  duplicate)
    read -r offset length < <(chunk_in_second_segment 01wb)
    local whole=$((8 + length + (length & 1)))
    { head -c $((offset + whole)) "$work/live.avi"
      dd if="$work/live.avi" iflag=skip_bytes,count_bytes skip="$offset" count="$whole" \
        status=none
      tail -c +$((offset + whole + 1)) "$work/live.avi"; } >"$work/damaged.avi"
    ;;
  zero-page)
    read -r offset length < <(chunk_in_second_segment 00dc)
    cp "$work/live.avi" "$work/damaged.avi"
    dd if=/dev/zero of="$work/damaged.avi" bs=4096 seek=$((offset / 4096)) count=1 conv=notrunc \
      status=none
    ;;
  insert1 | insert2)
    read -r offset length < <(chunk_in_second_segment 00dc)
    local at=$((offset + 8 + length / 2))
    { head -c "$at" "$work/live.avi"
      head -c "${kind#insert}" /dev/urandom
      tail -c +$((at + 1)) "$work/live.avi"; } >"$work/damaged.avi"
    ;;
  esac
}

size=$(stat -c %s "$work/live.avi")
echo "Recording: $size bytes, $frames packets sent, OpenDML in 1 GiB segments, stopped."
echo
echo "| damage in segment 2 of 3 | packets before | packets after | second run | repair ms | avirepair says |"
echo "|---|---|---|---|---|---|"
for kind in duplicate zero-page insert1 insert2; do
  damage "$kind"
  before=$(packets "$work/damaged.avi")
  sync
  t0=$(ms)
  said=$("$build/bin/avirepair" "$work/damaged.avi" 2>&1) || true
  t1=$(ms)
  after=$(packets "$work/damaged.avi")
  sum=$(md5sum <"$work/damaged.avi")
  again=$("$build/bin/avirepair" "$work/damaged.avi" 2>&1) || true
  [ "$(md5sum <"$work/damaged.avi")" = "$sum" ] && second="unchanged" || second="CHANGED"
  case $again in *"already complete"*) ;; *) second="$second, not complete" ;; esac
  echo "| $kind | $before | $after | $second | $((t1 - t0)) | ${said#avirepair: *: } |"
  rm -f "$work/damaged.avi"
done
