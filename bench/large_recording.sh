# Sourced by the large-file benches: make_large_recording WORK MAKE_SAMPLE_KVF BYTES
# lays out WORK/rec.kvf, a recording of at least BYTES, from a 64 s clip of
# 1280x720 at about 36 Mbit/s (packets of about 180 kB) with an IDR every
# second and A-law audio, laid out as often as it takes (WORK/clip.h264 and
# WORK/clip.alaw are kept). Sets fps, seconds, repeat and frames.
make_large_recording() {
  local work=$1 make_sample_kvf=$2 bytes=$3
  fps=25
  seconds=64
  ffmpeg -nostdin -v error -y -f lavfi -i "testsrc2=size=1280x720:rate=$fps,noise=alls=30:allf=t" \
    -frames:v $((seconds * fps)) -an -c:v libx264 -preset ultrafast -pix_fmt yuv420p \
    -b:v 36M -maxrate 36M -bufsize 36M -g $fps \
    -x264-params "keyint=$fps:min-keyint=$fps:scenecut=0:bframes=0:repeat-headers=1:aud=0" \
    -f h264 "$work/clip.h264"
  ffmpeg -nostdin -v error -y -f lavfi -i "sine=frequency=440:sample_rate=8000:duration=$seconds" \
    -ac 1 -f alaw "$work/clip.alaw"
  "$make_sample_kvf" --fps $fps --size 1280x720 "$work/clip.h264" "$work/clip.alaw" \
    "$work/pass.kvf" >/dev/null
  local pass
  pass=$(stat -c %s "$work/pass.kvf")
  repeat=$(((bytes + pass - 1) / pass))
  rm -f "$work/pass.kvf"
  "$make_sample_kvf" --fps $fps --size 1280x720 --repeat $repeat "$work/clip.h264" \
    "$work/clip.alaw" "$work/rec.kvf" >/dev/null
  frames=$((seconds * fps * repeat))
}
