#!/usr/bin/env bash
# The main job: sets up the machine, builds the library and kvf2avi, converts
# the sample recording samples/sample.kvf to out/sample.avi and shows what
# ffprobe finds in it. Options (--aac) are passed on to kvf2avi. It installs
# only what that needs (scripts/setup.sh main), none of the test tools.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh main
./scripts/build.sh out/main -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMORA_TESTS=OFF -DVELMORA_BENCH=OFF

out/main/bin/kvf2avi "$@" samples/sample.kvf out/sample.avi

echo
ffprobe -hide_banner out/sample.avi 2>&1
echo
echo "Streams:"
ffprobe -v error -count_packets \
  -show_entries stream=index,codec_type,codec_name,profile,width,height,r_frame_rate,sample_rate,channels,nb_read_packets:format=duration,size \
  -of compact=p=0 out/sample.avi | sed 's/^/  /'
