#!/usr/bin/env bash
# Builds velmora.dll, kvf2avi.exe, the stand-in AudioDecV33.dll and the tests
# for 64-bit Windows with mingw-w64 (out/windows), runs the tests under Wine,
# then records and converts the same inputs with the Windows programs under
# Wine and with the Linux build (out/windows-host): the files must be equal
# byte for byte, and ffprobe and ffmpeg must find the Windows ones sound.
set -Eeuo pipefail
# A failing command names itself: set -e alone would end the script silently.
trap 'status=$?; echo "test-windows.sh: line $LINENO: \"$BASH_COMMAND\" failed with status $status" >&2' ERR
cd "$(dirname "$0")/.."
./scripts/setup.sh

jobs=$(nproc)
win=out/windows
host=out/windows-host
wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver
run_wine() { cmake/wine-run.sh "$wine" "$WINEPREFIX" "$@"; }
# logged LOG COMMAND...: runs COMMAND with its standard error in LOG, and
# shows that log when COMMAND fails.
logged() {
  local log=$1
  shift
  "$@" 2>"$log" || {
    local status=$?
    echo "test-windows.sh: $* failed with status $status; its standard error:" >&2
    cat "$log" >&2
    return "$status"
  }
}
started=$(date +%s)

./scripts/build.sh "$win" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMORA_TESTS=ON -DVELMORA_BENCH=OFF

# One wineserver for the whole run, kept up (-p) in the build's own prefix and
# the prefix set up once: CTest's many short Wine runs then neither start a
# server each nor meet a prefix that is still being made.
export WINEPREFIX="$PWD/$win/wineprefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
mkdir -p "$WINEPREFIX"
"$wineserver" -p
trap '"$wineserver" -k 2>/dev/null || true' EXIT
logged "$win/wineboot.log" "$wine" wineboot -i

ctest --test-dir "$win" --output-on-failure -j "$jobs"

# The Linux side: the same programs, and the inputs.
cmake -S . -B "$host" -G Ninja -DVELMORA_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVELMORA_TESTS=ON -DVELMORA_BENCH=OFF >/dev/null
cmake --build "$host" --target kvf2avi packet_replay velmora_voice_standin windows_parity_inputs

parity=$win/parity
rm -rf "$parity"
mkdir -p "$parity/input" "$parity/windows" "$parity/linux"
"$host/bin/windows_parity_inputs" "$parity/input"

failures=0
fail() {
  echo "FAILED: $*" >&2
  failures=$((failures + 1))
}

# sound NAME "CODECS" VIDEO_FRAMES: ffprobe finds these codecs and pictures
# in the Windows file of NAME, and ffmpeg decodes it without a complaint.
sound() {
  local name=$1 codecs=$2 frames=$3
  local w=$parity/windows/$name.avi
  local found
  found=$(ffprobe -v error -show_entries stream=codec_name -of csv=p=0 "$w" | tr '\n' ' ')
  [ "$found" = "$codecs " ] || fail "$name: ffprobe finds streams '$found', expected '$codecs'"
  local counted
  counted=$(ffprobe -v error -count_frames -select_streams v:0 \
    -show_entries stream=nb_read_frames -of csv=p=0 "$w")
  [ "$counted" = "$frames" ] || fail "$name: $counted pictures decoded, expected $frames"
  local complaints
  complaints=$(ffmpeg -nostdin -v error -i "$w" -f null - 2>&1)
  [ -z "$complaints" ] || fail "$name: ffmpeg reports: $complaints"
}

# check NAME "CODECS" VIDEO_FRAMES: the Windows and the Linux file of NAME are
# equal, and the Windows one is sound.
check() {
  local name=$1
  if ! cmp "$parity/windows/$name.avi" "$parity/linux/$name.avi"; then
    fail "$name: the Windows and the Linux file differ"
    return
  fi
  sound "$@"
  echo "same bytes, sound file: $name ($(stat -c %s "$parity/windows/$name.avi") bytes)"
}

# Live recordings from packet files.
for name in alaw mulaw-behind video late-audio voice; do
  run_wine "$win/bin/packet_replay.exe" "$parity/input/$name.pkt" "$parity/windows/$name.avi"
  "$host/bin/packet_replay" "$parity/input/$name.pkt" "$parity/linux/$name.avi"
done
# Conversions of recording files.
for input in samples/sample.kvf "$parity/input/voice.kvf"; do
  name=convert-$(basename "$input" .kvf)
  logged "$parity/windows/$name.log" run_wine "$win/bin/kvf2avi.exe" "$input" "$parity/windows/$name.avi"
  logged "$parity/linux/$name.log" "$host/bin/kvf2avi" "$input" "$parity/linux/$name.avi"
done

check alaw "h264 pcm_alaw" 100
check mulaw-behind "h264 pcm_mulaw" 100
check video "h264" 100
check late-audio "h264 pcm_alaw" 100
check voice "h264 pcm_s16le" 100
check convert-sample "h264 pcm_alaw" 100
check convert-voice "h264 pcm_s16le" 100

# The AAC mode of a build without libfaac, Windows alone: the stage never
# opens, so the video is whole and, without an audio chunk, the file
# declares no audio stream.
run_wine "$win/bin/packet_replay.exe" --aac "$parity/input/alaw.pkt" \
  "$parity/windows/aac-without-libfaac.avi"
sound aac-without-libfaac "h264" 100
echo "sound file: aac-without-libfaac"

if [ "$failures" -ne 0 ]; then
  echo "$failures comparison(s) failed" >&2
  exit 1
fi
echo "Windows build: tests and comparisons passed in $(($(date +%s) - started)) s"
