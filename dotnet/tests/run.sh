#!/usr/bin/env bash
# run.sh WORKDIR SAMPLE.kvf KVF2AVI: compiles the binding and its tests with
# Mono's C# compiler into WORKDIR, with the binding's Velmora.dll.config beside
# it, runs them with Mono against the libvelmora that the loader finds
# (LD_LIBRARY_PATH names the caller's), and judges the files they wrote. The
# tests see only what the runtime package libvelmora0 installs:
# libvelmora.so.0 and the voice codec, copied into a folder of their own, not
# the development package's libvelmora.so. Of the files: the sample converted through the binding is the file that
# KVF2AVI makes, byte for byte; the live recording of 50 pictures that ffmpeg
# encodes here, with A-law audio, decodes in full with ffmpeg.
set -euo pipefail
work=$1
sample=$2
kvf2avi=$3
here=$(cd "$(dirname "$0")" && pwd)
rm -rf "$work"
mkdir -p "$work"
mcs -nologo -warnaserror -target:library -out:"$work/Velmora.dll" "$here/../Velmora.cs"
cp "$here/../Velmora.dll.config" "$work/"
runtime=$work/runtime
mkdir -p "$runtime"
IFS=: read -ra folders <<<"${LD_LIBRARY_PATH:-}"
for folder in "${folders[@]}"; do
  if [ -n "$folder" ] && [ -e "$folder/libvelmora.so.0" ]; then
    cp -L "$folder/libvelmora.so.0" "$runtime/"
    [ ! -e "$folder/libAudioDecV33.so" ] || cp -L "$folder/libAudioDecV33.so" "$runtime/"
    break
  fi
done
[ -e "$runtime/libvelmora.so.0" ] || { echo "FAILED: no libvelmora.so.0 on LD_LIBRARY_PATH" >&2; exit 1; }
mcs -nologo -warnaserror -r:"$work/Velmora.dll" -out:"$work/VelmoraTests.exe" "$here/VelmoraTests.cs"
ffmpeg -v error -f lavfi -i testsrc=size=352x288:rate=25 -frames:v 50 -c:v libx264 \
  -profile:v baseline -pix_fmt yuv420p -bf 0 -g 25 -x264-params aud=1 -f h264 "$work/clip.h264"
LD_LIBRARY_PATH=$runtime mono "$work/VelmoraTests.exe" "$work/out" "$sample" "$work/clip.h264"

failures=0
"$kvf2avi" "$sample" "$work/kvf2avi.avi" >/dev/null 2>&1
cmp "$work/out/sample.avi" "$work/kvf2avi.avi" || {
  echo "FAILED: the binding's conversion of the sample differs from kvf2avi's" >&2
  failures=$((failures + 1))
}
streams=$(ffprobe -v error -show_entries stream=codec_name -of csv=p=0 "$work/out/live.avi" | tr '\n' ' ')
frames=$(ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames \
  -of csv=p=0 "$work/out/live.avi")
errors=$(ffmpeg -v error -i "$work/out/live.avi" -f null - 2>&1)
if [ "$streams" != "h264 pcm_alaw " ] || [ "$frames" != 50 ] || [ -n "$errors" ]; then
  echo "FAILED: ffmpeg finds '$streams' with $frames pictures in the live recording: $errors" >&2
  failures=$((failures + 1))
fi
aac=$(ffprobe -v error -select_streams a:0 -show_entries stream=codec_name -of csv=p=0 "$work/out/sample-aac.avi")
[ "$aac" = aac ] || { echo "FAILED: the AAC conversion has audio '$aac'" >&2; failures=$((failures + 1)); }
[ "$failures" -eq 0 ] && echo "dotnet: the files of the binding are sound"
exit $((failures != 0))
