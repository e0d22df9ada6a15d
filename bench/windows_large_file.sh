#!/usr/bin/env bash
# Files past 4 GiB from the Windows builds (not run in CI): a recording of
# about 4.3 GiB converted with kvf2avi.exe, and its packets recorded live on
# an RZ_LARGE_FILES creator with packet_replay.exe, by the x64 and the x86
# build under Wine. Each Windows file must equal the Linux build's byte for
# byte; the Linux files are checked by the tests' structural reader
# (odml_check) and ffprobe (the frame count). Prints a markdown table.
#
#   bench/windows_large_file.sh [--mib N]
#
# Uses the trees of scripts/test-windows.sh (out/windows, out/windows-x86,
# out/windows-host; run it first), in a Wine prefix of its own. Needs about 5.5 times the recording's size
# free under TMPDIR (or /tmp); the scratch directory is removed at the end.
set -Eeuo pipefail
trap 'status=$?; echo "windows_large_file.sh: line $LINENO: \"$BASH_COMMAND\" failed with status $status" >&2' ERR
cd "$(dirname "$0")/.."

mib=4400
if [ "${1:-}" = "--mib" ]; then
  mib=$2
  shift 2
fi
[ $# -eq 0 ] || { echo "usage: $0 [--mib N]" >&2; exit 2; }
host=out/windows-host
for tool in "$host/bin/kvf2avi" "$host/bin/packet_replay" "$host/bin/make_sample_kvf" \
  "$host/bin/odml_check" out/windows/bin/kvf2avi.exe out/windows-x86/bin/kvf2avi.exe; do
  [ -x "$tool" ] || [ -f "$tool" ] || { echo "$tool is missing: run scripts/test-windows.sh" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/windows-large-file.XXXXXX")
# A prefix of its own, with its own server, which ends with the run: the
# tests' prefix and its server are left alone.
export WINEPREFIX="$work/wineprefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
mkdir -p "$WINEPREFIX"
/usr/lib/wine/wineserver -p
trap '/usr/lib/wine/wineserver -k 2>/dev/null || true; rm -rf "$work"' EXIT
/usr/lib/wine/wine64 wineboot -i >/dev/null 2>&1
need_kib=$((mib * 1024 * 55 / 10))
free_kib=$(df -Pk "$work" | awk 'NR == 2 { print $4 }')
if [ "$free_kib" -lt "$need_kib" ]; then
  echo "skipped: $((free_kib / 1024)) MiB free under $work, $((need_kib / 1024)) MiB needed"
  exit 0
fi
now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f", b - a }'; }

. bench/large_recording.sh
make_large_recording "$work" "$host/bin/make_sample_kvf" $((mib * 1024 * 1024))
# The media packets of the recording as a packet file, each behind its
# length: the index frames and the stray bytes between packets left out.
python3 - "$work/rec.kvf" "$work/rec.pkt" <<'PY'
import mmap, struct, sys
SYNC = b"\x00\x00\x00\x02"
with open(sys.argv[1], "rb") as kvf, open(sys.argv[2], "wb") as out:
    data = mmap.mmap(kvf.fileno(), 0, access=mmap.ACCESS_READ)
    pos = data.find(SYNC, 88)
    while 0 <= pos and pos + 32 <= len(data):
        length, = struct.unpack_from("<I", data, pos + 4)
        index_mark, video = struct.unpack_from("<II", data, pos + 12)[0], struct.unpack_from("<I", data, pos + 20)[0]
        after, before, sub = data[pos + 24], data[pos + 25], struct.unpack_from("<H", data, pos + 26)[0]
        if length == 32 + (after + before) * sub + video and pos + length <= len(data):
            if index_mark != 0:
                out.write(struct.pack("<I", length))
                out.write(data[pos:pos + length])
            pos = data.find(SYNC, pos + length)
        else:
            pos = data.find(SYNC, pos + 1)
PY

rows=()
# run NAME COMMAND...: the time of COMMAND, its standard error kept aside and
# shown when it fails.
run() {
  local name=$1
  shift
  local t0 t1
  t0=$(now)
  "$@" >/dev/null 2>"$work/$name.err" || { tail -5 "$work/$name.err" >&2; return 1; }
  t1=$(now)
  elapsed "$t0" "$t1"
}
linux_convert_s=$(run linux-convert "$host/bin/kvf2avi" "$work/rec.kvf" "$work/linux-convert.avi")
linux_live_s=$(run linux-live "$host/bin/packet_replay" --large "$work/rec.pkt" "$work/linux-live.avi")
for name in convert live; do
  avi=$work/linux-$name.avi
  check=$("$host/bin/odml_check" --max-segment $((1 << 30)) "$avi" | head -5) || true
  problems=$(echo "$check" | sed -nE 's/.*problems=([0-9]+).*/\1/p')
  segments=$(echo "$check" | sed -nE 's/.*segments=([0-9]+).*/\1/p')
  probed=$(ffprobe -v error -count_packets -select_streams v:0 -show_entries stream=nb_read_packets \
    -of default=nw=1:nk=1 "$avi")
  s_var=linux_${name}_s
  rows+=("| Linux | $name | $(stat -c %s "$avi") | ${!s_var} | $segments segments, $problems problems, $probed / $frames frames |")
done

declare -A loader=([out/windows]=/usr/lib/wine/wine64 [out/windows-x86]=/usr/lib/wine/wine)
for win in out/windows out/windows-x86; do
  wine=${loader[$win]}
  launch=(cmake/wine-run.sh "$wine" "$WINEPREFIX" "$win/bin/wine_status.exe")
  arch=$([ "$win" = out/windows ] && echo x64 || echo x86)
  for name in convert live; do
    out=$work/$arch-$name.avi
    if [ "$name" = convert ]; then
      s=$(run "$arch-$name" "${launch[@]}" "$win/bin/kvf2avi.exe" "$work/rec.kvf" "$out")
    else
      s=$(run "$arch-$name" "${launch[@]}" "$win/bin/packet_replay.exe" --large "$work/rec.pkt" "$out")
    fi
    if cmp -s "$out" "$work/linux-$name.avi"; then verdict="same bytes as Linux"; else verdict=DIFFERENT; fi
    rows+=("| Windows $arch (Wine) | $name | $(stat -c %s "$out") | $s | $verdict |")
    rm -f "$out"
  done
done

echo "Recording: $(stat -c %s "$work/rec.kvf") bytes, $frames packets (1280x720, about 36 Mbit/s, A-law)."
echo
echo "| build | file | bytes | seconds | result |"
echo "|---|---|---|---|---|"
printf '%s\n' "${rows[@]}"
printf '%s\n' "${rows[@]}" | grep -q DIFFERENT && exit 1
exit 0
