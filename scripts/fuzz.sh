#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer + UndefinedBehaviorSanitizer)
# into out/fuzz, runs each of them side by side for a bounded time from a copy
# of its seed corpus (tests/fuzz/corpus/<target>, left unchanged), then runs
# the saved regression inputs (tests/fuzz/regressions/<target>/*) once each,
# and prints each target's executions per second. fuzz_convert and
# fuzz_convert_exports fuzz one conversion, in memory and through the exports:
# each also runs the other's regression inputs. Exits nonzero when any target
# finds a crash; its inputs are kept in out/fuzz/artifacts/<target>/.
#
#   scripts/fuzz.sh [SECONDS_PER_TARGET]     (default 60)
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh

seconds=${1:-60}
build=out/fuzz
targets=(fuzz_avirepair fuzz_convert fuzz_convert_exports fuzz_h264 fuzz_live fuzz_packet_scan
         fuzz_voice_decoder)
# Longest input per target: AVI files, recording files and packet runs of up to 64 KiB;
# one sub-frame is at most 4 + 510 bytes behind its control byte; the head of
# a video payload, where its SPS stands.
declare -A max_len=([fuzz_avirepair]=65536 [fuzz_convert]=65536 [fuzz_convert_exports]=65536
                    [fuzz_h264]=1024 [fuzz_live]=65536 [fuzz_packet_scan]=65536
                    [fuzz_voice_decoder]=1024)
# Seconds for one input before libFuzzer calls it a hang; one takes milliseconds.
per_input_timeout=20
options=(-timeout="$per_input_timeout" -rss_limit_mb=2048)

./scripts/build.sh "$build" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DVELMORA_FUZZ=ON -DVELMORA_TESTS=OFF -DVELMORA_BENCH=OFF

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export UBSAN_OPTIONS=print_stacktrace=1

# Leaks are looked for at each target's exit, after it destroyed its creators.
# The conversion's targets do not look for them after every input as well:
# that check runs while a creator's libfaac encoder is open, cannot follow
# libfaac's pointers into it and takes its buffers for lost now and then,
# while the exit check finds nothing and a loop of 2,000 conversions on one
# creator keeps the heap flat.
declare -A leak_checks=([fuzz_avirepair]=1 [fuzz_convert]=0 [fuzz_convert_exports]=0 [fuzz_h264]=1
                        [fuzz_live]=1 [fuzz_packet_scan]=1 [fuzz_voice_decoder]=1)
# Where a target's regression inputs come from: its own folder unless named here.
declare -A regressions_from=([fuzz_convert]="fuzz_convert fuzz_convert_exports"
                             [fuzz_convert_exports]="fuzz_convert fuzz_convert_exports")

declare -A pids
for target in "${targets[@]}"; do
  dir=$work/$target
  mkdir -p "$dir/corpus" "$dir/artifacts" "$dir/tmp"
  cp -R "tests/fuzz/corpus/$target/." "$dir/corpus/"
  # The targets' scratch files go below the working directory, so that a run
  # that aborts leaves nothing behind.
  TMPDIR=$dir/tmp "$build/bin/$target" "${options[@]}" -max_total_time="$seconds" \
    -max_len="${max_len[$target]}" -detect_leaks="${leak_checks[$target]}" \
    -print_final_stats=1 -artifact_prefix="$dir/artifacts/" "$dir/corpus" >"$dir/log" 2>&1 &
  pids[$target]=$!
done

failed=()
declare -A rates
for target in "${targets[@]}"; do
  dir=$work/$target
  if wait "${pids[$target]}"; then
    done_line=$(grep -E '^#[0-9]+[[:space:]]+DONE' "$dir/log" | tail -n 1)
    echo "$target: $done_line"
    rates[$target]=$(sed -nE 's/.*exec\/s: ([0-9]+).*/\1/p' <<<"$done_line")
  else
    rates[$target]=failed
    echo "$target: FAILED"
    tail -n 60 "$dir/log"
    mkdir -p "$build/artifacts/$target"
    cp -R "$dir/artifacts/." "$build/artifacts/$target/"
    failed+=("$target")
  fi
done

for target in "${targets[@]}"; do
  inputs=()
  for from in ${regressions_from[$target]:-$target}; do
    for input in tests/fuzz/regressions/"$from"/*; do
      if [ -e "$input" ]; then inputs+=("$input"); fi
    done
  done
  [ ${#inputs[@]} -ne 0 ] || continue
  mkdir -p "$work/$target/regressions"
  if TMPDIR=$work/$target/regressions "$build/bin/$target" "${options[@]}" "${inputs[@]}" \
    >"$work/$target/regressions.log" 2>&1; then
    echo "$target: ${#inputs[@]} regression inputs pass"
  else
    echo "$target: a regression input FAILED"
    tail -n 60 "$work/$target/regressions.log"
    failed+=("$target (regressions)")
  fi
done

echo "executions per second, ${seconds} s per target, all side by side:"
for target in "${targets[@]}"; do
  printf '  %-22s %8s\n' "$target" "${rates[$target]:-?}"
done

if [ ${#failed[@]} -ne 0 ]; then
  echo "fuzzing found crashes in: ${failed[*]}"
  exit 1
fi
echo "fuzzing found no crashes"
