#!/usr/bin/env bash
# Converts three generated recordings of at least 256 MB each with kvf2avi and
# compares it, in the same runs, with copying the file (cp, the floor) and with
# remuxing the same H.264 and A-law streams into AVI (ffmpeg -c copy). Counts
# kvf2avi's system calls and peak resident memory, times the stop of one
# conversion, eight conversions at once, and RZ_AVIPutData per packet. Prints
# markdown tables.
#
#   bench/convert_bench.sh [--runs N] [--writer-bench PATH] BUILD_DIR
#
# BUILD_DIR: a release build with bin/kvf2avi and bin/make_sample_kvf (the
# latter comes with VELMORA_TESTS=ON) and bin/avi_writer_bench, or the one that
# --writer-bench names. Times are medians of N runs (at least 5, the default),
# the commands taking turns within each run, every one of them reading from the
# page cache after a sync.
#
# The recordings, each one encoded clip of 64 s laid out as often as it takes
# (make_sample_kvf --repeat); ffmpeg gets the clip's streams as often:
#   (a) 704x576, about 1 Mbit/s, 25 fps, A-law in two 164-byte sub-frames
#   (b) 1920x1080, about 4 Mbit/s, the same audio
#   (c) 1280x720, about 36 Mbit/s (packets of about 180 kB), one 324-byte sub-frame
# Scratch data goes to a directory under TMPDIR (or /tmp), removed at the end.
set -euo pipefail
caller=$PWD
cd "$(dirname "$0")/.."
root=$PWD

runs=5
writer_bench=""
while [ $# -gt 0 ]; do
  case $1 in
  --runs) runs=$2; shift 2 ;;
  --writer-bench) writer_bench=$2; shift 2 ;;
  -*) echo "usage: $0 [--runs N] [--writer-bench PATH] BUILD_DIR" >&2; exit 2 ;;
  *) break ;;
  esac
done
if [ $# -ne 1 ] || [ "$runs" -lt 5 ]; then
  echo "usage: $0 [--runs N (>= 5)] [--writer-bench PATH] BUILD_DIR" >&2
  exit 2
fi
absolute() { case $1 in /*) echo "$1" ;; *) [ -e "$caller/$1" ] && echo "$caller/$1" || echo "$root/$1" ;; esac; }
build=$(absolute "$1")
writer_bench=$(absolute "${writer_bench:-$build/bin/avi_writer_bench}")
kvf2avi=$build/bin/kvf2avi
for tool in "$kvf2avi" "$build/bin/make_sample_kvf"; do
  [ -x "$tool" ] || { echo "$tool is missing (a build with VELMORA_TESTS=ON?)" >&2; exit 1; }
done

# What the bench runs besides the build; apt-get only for what is missing.
missing=()
for p in strace ffmpeg g++; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -ne 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/convert-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
# Three recordings with their streams and outputs, one case at a time, and
# eight outputs of (a) at once: about 4 GB at the most.
avail_kib=$(df -Pk "$work" | awk 'NR == 2 { print $4 }')
if [ "$avail_kib" -lt $((5 * 1024 * 1024)) ]; then
  echo "less than 5 GiB free under $work" >&2
  exit 1
fi

# The probe gives wall time, peak RSS and the stop; built here so that it
# measures any build alike.
probe=$work/convert_probe
g++ -std=c++17 -O2 -I"$root" bench/convert_probe.cpp -o "$probe"

fps=25
seconds=64
min_bytes=$((256 * 1024 * 1024))

field() { # NAME LINE: the value of NAME=... in a probe line
  local pair
  for pair in $2; do [ "${pair%%=*}" = "$1" ] && { echo "${pair#*=}"; return; }; done
  echo "?"
}
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
calc() { awk "BEGIN { printf \"$1\", $2 }"; }

# Wall seconds of one command run through the probe; fails with it.
wall() {
  local line
  line=$("$probe" -- "$@") || { echo "failed: $*" >&2; return 1; }
  field wall_s "$line"
}

# make_case NAME SIZE BITRATE SUB_FRAMES NOISE: NAME.kvf, NAME.h264, NAME.alaw;
# sets packets, bytes and video_rate (Mbit/s).
make_case() {
  local name=$1 size=$2 rate=$3 subframes=$4 noise=$5 filter out repeat pass i
  filter="testsrc2=size=$size:rate=$fps"
  [ "$noise" -gt 0 ] && filter="$filter,noise=alls=$noise:allf=t"
  ffmpeg -nostdin -v error -y -f lavfi -i "$filter" -frames:v $((seconds * fps)) -an \
    -c:v libx264 -preset ultrafast -pix_fmt yuv420p -b:v "$rate" -maxrate "$rate" -bufsize "$rate" \
    -bf 0 -g "$fps" -keyint_min "$fps" -sc_threshold 0 \
    -x264-params "keyint=$fps:min-keyint=$fps:scenecut=0:bframes=0:repeat-headers=1:aud=0:slices=1:sliced-threads=0" \
    -f h264 "$work/clip.h264"
  ffmpeg -nostdin -v error -y -f lavfi -i "sine=frequency=440:sample_rate=8000:duration=$seconds" \
    -ac 1 -f alaw "$work/clip.alaw"
  "$build/bin/make_sample_kvf" --fps "$fps" --size "$size" --sub-frames "$subframes" \
    "$work/clip.h264" "$work/clip.alaw" "$work/pass.kvf" >/dev/null
  pass=$(stat -c %s "$work/pass.kvf")
  repeat=$(((min_bytes + pass - 1) / pass))
  out=$("$build/bin/make_sample_kvf" --fps "$fps" --size "$size" --sub-frames "$subframes" \
    --repeat "$repeat" "$work/clip.h264" "$work/clip.alaw" "$work/$name.kvf")
  packets=$(echo "$out" | sed -E 's/.* ([0-9]+) packets.*/\1/')
  bytes=$(stat -c %s "$work/$name.kvf")
  video_rate=$(calc '%.2f' "$(stat -c %s "$work/clip.h264") * 8 * $repeat * $fps / $packets / 1e6")
  : >"$work/$name.h264"
  : >"$work/$name.alaw"
  for ((i = 0; i < repeat; i++)); do
    cat "$work/clip.h264" >>"$work/$name.h264"
    cat "$work/clip.alaw" >>"$work/$name.alaw"
  done
  rm -f "$work/clip.h264" "$work/clip.alaw" "$work/pass.kvf"
}

# System calls of one command under strace -f -c: read, lseek, write, all.
syscalls() {
  strace -f -c -o "$work/strace.txt" "$@" >/dev/null 2>&1
  awk '$1 ~ /^[0-9.]+$/ && NF >= 5 {
         name = $NF; calls = $4
         if (name ~ /^(read|pread64|readv|preadv|preadv2)$/) r += calls
         else if (name ~ /^(lseek|_llseek)$/) s += calls
         else if (name ~ /^(write|pwrite64|writev|pwritev|pwritev2)$/) w += calls
       }
       $NF == "total" { t = $4 }
       END { printf "%d %d %d %d\n", r, s, w, t }' "$work/strace.txt"
}

timing_rows=()
resource_rows=()
target_rows=()
mib() { calc '%.1f' "$1 / 1024"; }
verdict() { awk "BEGIN { exit !($1) }" && echo "$2 met" || echo "$2 **missed**"; }

base_rss=$(field maxrss_kib "$("$probe" -- "$kvf2avi" --help)")
read -r _ _ _ base_calls < <(syscalls "$kvf2avi" --help)

# measure LABEL NAME [--aac]: times kvf2avi against cp and ffmpeg on NAME,
# counts its system calls and memory, and adds the rows.
measure() {
  local label=$1 name=$2 aac=${3:-} in=$work/$2.kvf out=$work/out.avi r t line
  local kv=() cp_s=() ff=() rss=0 ff_audio=(-c copy)
  [ -n "$aac" ] && ff_audio=(-c:v copy -c:a aac -b:a 16k -ar 8000 -ac 1)
  local conv=("$kvf2avi" ${aac:+"$aac"} "$in" "$out")
  cat "$in" "$work/$name.h264" "$work/$name.alaw" >/dev/null
  for ((r = 0; r < runs; r++)); do
    rm -f "$out"; sync
    line=$("$probe" -- "${conv[@]}") || { echo "kvf2avi failed on $name" >&2; exit 1; }
    kv+=("$(field wall_s "$line")")
    t=$(field maxrss_kib "$line"); [ "$t" -gt "$rss" ] && rss=$t
    rm -f "$work/copy.kvf"; sync
    cp_s+=("$(wall cp "$in" "$work/copy.kvf")")
    rm -f "$work/ffmpeg.avi"; sync
    ff+=("$(wall ffmpeg -nostdin -v error -y -f h264 -framerate "$fps" -i "$work/$name.h264" \
      -f alaw -ar 8000 -ac 1 -i "$work/$name.alaw" "${ff_audio[@]}" "$work/ffmpeg.avi")")
  done
  local chunks m_kv m_cp m_ff
  chunks=$(field chunks "$("$probe" --index "$out")")
  m_kv=$(median "${kv[@]}"); m_cp=$(median "${cp_s[@]}"); m_ff=$(median "${ff[@]}")
  local read_n seek_n write_n all_n
  read -r read_n seek_n write_n all_n < <(syscalls "${conv[@]}")
  rm -f "$out" "$work/copy.kvf" "$work/ffmpeg.avi"

  local r_cp r_ff per_packet over budget
  r_cp=$(calc '%.2f' "$m_kv / $m_cp"); r_ff=$(calc '%.2f' "$m_kv / $m_ff")
  per_packet=$(calc '%.2f' "$all_n / $packets")
  over=$((rss - base_rss))
  budget=$((9 * 1024 + chunks * 16 / 1024)) # KiB: 1 MiB frame buffer + 8 MiB + 16 B a chunk
  timing_rows+=("| $label | $(calc '%.0f' "$bytes / 1e6") MB | $video_rate Mbit/s | $packets | $(calc '%.1f' "$bytes / $packets / 1000") kB | $(calc '%.3f' "$m_kv") s | $(calc '%.3f' "$m_cp") s | $(calc '%.3f' "$m_ff") s | $r_cp | $r_ff |")
  resource_rows+=("| $label | $read_n | $seek_n | $write_n | $all_n | $per_packet | $chunks | $(mib "$rss") MiB | $(mib "$over") MiB | $(mib "$budget") MiB |")
  target_rows+=("| $label | $(verdict "$r_cp <= 1.15" "$r_cp") | $(verdict "$r_ff <= 0.4" "$r_ff") | $(verdict "$per_packet <= 0.1" "$per_packet") | $(verdict "$over <= $budget" "$(mib "$over") / $(mib "$budget") MiB") |")
}

echo "making the recordings and measuring (runs: $runs)..." >&2
load_before=$(cut -d ' ' -f 1-3 /proc/loadavg)

# (a) and what is measured on it alone.
make_case a 704x576 1M 2 0
measure "(a) 704x576 1 Mbit/s" a
measure "(a) --aac" a --aac
a_packets=$packets

# The stop: from the moment the output holds all chunk data to its last write.
stops=(); shares=(); convs=()
for ((r = 0; r < runs; r++)); do
  rm -f "$work/out.avi"; sync
  line=$("$probe" --watch "$work/out.avi" -- "$kvf2avi" "$work/a.kvf" "$work/out.avi") ||
    { echo "kvf2avi failed on a" >&2; exit 1; }
  stops+=("$(field stop_s "$line")")
  convs+=("$(field last_write_s "$line")")
  shares+=("$(calc '%.6f' "$(field stop_s "$line") / $(field last_write_s "$line")")")
done
rm -f "$work/out.avi"
stop_s=$(median "${stops[@]}"); conv_s=$(median "${convs[@]}"); share=$(median "${shares[@]}")

# Eight at once: eight kvf2avi processes, each with its creator, against eight cp.
eight() { # OUTPUT_PREFIX COMMAND...: wall seconds of eight at once
  local prefix=$1 pids=() i t0 t1 failed=0
  shift
  for i in 1 2 3 4 5 6 7 8; do rm -f "$prefix$i"; done
  sync
  t0=$EPOCHREALTIME
  for i in 1 2 3 4 5 6 7 8; do "$@" "$prefix$i" >/dev/null 2>&1 & pids+=($!); done
  for i in "${pids[@]}"; do wait "$i" || failed=1; done
  t1=$EPOCHREALTIME
  for i in 1 2 3 4 5 6 7 8; do rm -f "$prefix$i"; done
  [ "$failed" -eq 0 ] || { echo "one of eight failed: $*" >&2; exit 1; }
  calc '%.6f' "$t1 - $t0"
}
par_kv=(); par_cp=()
for ((r = 0; r < runs; r++)); do
  par_kv+=("$(eight "$work/par.avi." "$kvf2avi" "$work/a.kvf")")
  par_cp+=("$(eight "$work/par.kvf." cp "$work/a.kvf")")
done
m_par_kv=$(median "${par_kv[@]}"); m_par_cp=$(median "${par_cp[@]}")

# RZ_AVIPutData per packet, on (a)'s packets among others.
writer_csv=""
if [ -x "$writer_bench" ]; then
  writer_csv=$("$writer_bench" --kvf="$work/a.kvf" --benchmark_filter='BM_PutData' \
    --benchmark_repetitions="$runs" --benchmark_report_aggregates_only=true \
    --benchmark_format=csv 2>/dev/null) || writer_csv=""
fi
rm -f "$work"/a.*

make_case b 1920x1080 4M 2 0
measure "(b) 1920x1080 4 Mbit/s" b
rm -f "$work"/b.*

make_case c 1280x720 36M 1 24
measure "(c) 1280x720 36 Mbit/s" c
rm -f "$work"/c.*

cat <<EOF
Build: $build; $(nproc) CPUs; load average $load_before at the start,
$(cut -d ' ' -f 1-3 /proc/loadavg) at the end.

### Conversion time (median of $runs, warm cache)

| case | recording | video | packets | mean packet | kvf2avi | cp | ffmpeg | kvf2avi/cp | kvf2avi/ffmpeg |
|---|---|---|---|---|---|---|---|---|---|
$(printf '%s\n' "${timing_rows[@]}")

ffmpeg: \`-c copy\` of the same H.264 and A-law streams into AVI; for \`--aac\`,
\`-c:v copy -c:a aac -b:a 16k\`.

### System calls and memory of one conversion

| case | read | lseek | write | all | all per packet | chunks | peak RSS | over \`kvf2avi --help\` | budget |
|---|---|---|---|---|---|---|---|---|---|
$(printf '%s\n' "${resource_rows[@]}")

\`strace -f -c\`, every thread; read and write count the p- and v- variants
too. "all" includes the $base_calls calls of starting the program (\`kvf2avi
--help\` makes that many) and the progress polls. Peak RSS from getrusage;
\`kvf2avi --help\` peaks at $(mib "$base_rss") MiB. Budget: the 1 MiB frame
buffer, 16 bytes per chunk and 8 MiB.

### The stop on (a) (median of $runs)

| conversion to the last write | stop | share |
|---|---|---|
| $(calc '%.3f' "$conv_s") s | $(calc '%.1f' "$stop_s * 1000") ms | $(calc '%.1f' "$share * 100") % |

The stop runs from the moment the output file has grown to the offset of its
idx1 chunk (all chunk data written) to its last write (the last change of
its size or modification time), the file polled with stat() every 50 us.
The conversion runs from the launch of kvf2avi to that last write.

### Eight conversions at once on (a) (median of $runs)

| eight kvf2avi | eight cp | ratio |
|---|---|---|
| $(calc '%.3f' "$m_par_kv") s | $(calc '%.3f' "$m_par_cp") s | $(calc '%.2f' "$m_par_kv / $m_par_cp") |

### RZ_AVIPutData per packet (avi_writer_bench, median of $runs)

EOF
if [ -n "$writer_csv" ]; then
  echo "| benchmark | packet | time per packet | throughput |"
  echo "|---|---|---|---|"
  echo "$writer_csv" | awk -F, '
    NR == 1 { for (i = 1; i <= NF; i++) { gsub(/"/, "", $i); col[$i] = i }; next }
    $1 ~ /_median"?$/ {
      name = $1; gsub(/"/, "", name); sub(/_median$/, "", name)
      if (name == "BM_PutDataRecording") name = name " ((a))"
      printf "| %s | %.0f B | %.2f us | %.0f MB/s |\n", name, $col["packet_bytes"],
             $col["real_time"] / 1000, $col["bytes_per_second"] / 1e6
    }'
else
  echo "($writer_bench did not run)"
fi
cat <<EOF

### Targets

| case | kvf2avi/cp <= 1.15 | kvf2avi/ffmpeg <= 0.4 | calls per packet <= 0.1 | RSS over base <= budget |
|---|---|---|---|---|
$(printf '%s\n' "${target_rows[@]}")

Stop on (a) <= 5 % of the conversion: $(calc '%.1f' "$share * 100") % ($(awk "BEGIN { print ($share <= 0.05) ? \"met\" : \"**missed**\" }")).
(a) has $a_packets packets.
EOF
