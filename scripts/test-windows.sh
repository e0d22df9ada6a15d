#!/usr/bin/env bash
# Builds velmora.dll, the tools, the stand-in AudioDecV33.dll and the tests
# for 64-bit Windows (out/windows) and for 32-bit Windows (out/windows-x86)
# with mingw-w64, runs the tests under Wine, then records and converts the
# same inputs with each build's Windows programs under Wine and with the
# Linux build (out/windows-host): the files must be equal byte for byte, and
# ffprobe and ffmpeg must find the Windows ones sound.
set -Eeuo pipefail
# A failing command names itself: set -e alone would end the script silently.
trap 'status=$?; echo "test-windows.sh: line $LINENO: \"$BASH_COMMAND\" failed with status $status" >&2' ERR
cd "$(dirname "$0")/.."
./scripts/setup.sh

jobs=$(nproc)
host=out/windows-host
wineserver=/usr/lib/wine/wineserver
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

# Both builds, each with its Wine loader (the 32-bit one runs in the 64-bit
# prefix as well) and the one prefix of the run.
builds=(out/windows out/windows-x86)
declare -A toolchain=([out/windows]=mingw-w64-x86_64 [out/windows-x86]=mingw-w64-i686)
declare -A loader=([out/windows]=/usr/lib/wine/wine64 [out/windows-x86]=/usr/lib/wine/wine)
export WINEPREFIX="$PWD/out/windows/wineprefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="

# The x64 build makes the SDK of both, with the x86 build's files.
declare -A extra=([out/windows]=-DVELMORA_SDK_X86_DIR="$PWD/out/windows-x86" [out/windows-x86]=)
for win in "${builds[@]}"; do
  ./scripts/build.sh "$win" -DCMAKE_TOOLCHAIN_FILE="cmake/${toolchain[$win]}.cmake" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMORA_TESTS=ON -DVELMORA_BENCH=OFF \
    -DVELMORA_WINEPREFIX="$WINEPREFIX" ${extra[$win]:+"${extra[$win]}"}
done
cmake --build out/windows --target velmora_sdk >/dev/null

# One wineserver for the whole run, kept up (-p) and the prefix set up once:
# CTest's many short Wine runs then neither start a server each nor meet a
# prefix that is still being made.
mkdir -p "$WINEPREFIX"
# A server that is up already (-p says so and fails) is used as it is.
"$wineserver" -p 2>/dev/null || true
trap '"$wineserver" -k 2>/dev/null || true' EXIT
logged out/windows/wineboot.log /usr/lib/wine/wine64 wineboot -i

for win in "${builds[@]}"; do
  ctest --test-dir "$win" --output-on-failure -j "$jobs"
done

# The Linux side: the same programs, and the inputs, shared by both builds.
cmake -S . -B "$host" -G Ninja -DVELMORA_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVELMORA_TESTS=ON -DVELMORA_BENCH=OFF >/dev/null
cmake --build "$host" --target kvf2avi packet_replay velmora_voice_standin windows_parity_inputs

parity=out/windows-parity
rm -rf "$parity"
mkdir -p "$parity/input" "$parity/linux"
"$host/bin/windows_parity_inputs" "$parity/input"

failures=0
fail() {
  echo "FAILED: $*" >&2
  failures=$((failures + 1))
}

# sound FILE "CODECS" VIDEO_FRAMES: ffprobe finds these codecs and pictures
# in FILE, and ffmpeg decodes it without a complaint.
sound() {
  local w=$1 codecs=$2 frames=$3
  local found
  found=$(ffprobe -v error -show_entries stream=codec_name -of csv=p=0 "$w" | tr '\n' ' ')
  [ "$found" = "$codecs " ] || fail "$w: ffprobe finds streams '$found', expected '$codecs'"
  local counted
  counted=$(ffprobe -v error -count_frames -select_streams v:0 \
    -show_entries stream=nb_read_frames -of csv=p=0 "$w")
  [ "$counted" = "$frames" ] || fail "$w: $counted pictures decoded, expected $frames"
  local complaints
  complaints=$(ffmpeg -nostdin -v error -i "$w" -f null - 2>&1)
  [ -z "$complaints" ] || fail "$w: ffmpeg reports: $complaints"
}

# The Linux files, once.
for name in alaw mulaw-behind video late-audio voice; do
  "$host/bin/packet_replay" "$parity/input/$name.pkt" "$parity/linux/$name.avi"
done
for input in samples/sample.kvf "$parity/input/voice.kvf"; do
  name=convert-$(basename "$input" .kvf)
  logged "$parity/linux/$name.log" "$host/bin/kvf2avi" "$input" "$parity/linux/$name.avi"
done

# Names in other languages: Wine takes the ANSI code page from the locale
# (de_DE 1252, ru_RU 1251), whose definitions are made for this run.
locales=out/windows/locales
mkdir -p "$locales"
for locale in de_DE ru_RU; do
  [ -d "$locales/$locale.UTF-8" ] || localedef -i "$locale" -f UTF-8 "$locales/$locale.UTF-8" ||
    [ -d "$locales/$locale.UTF-8" ]
done
names=$parity/names
mkdir -p "$names/in/sub"
cp samples/sample.kvf "$names/in/Süd.kvf"
cp samples/sample.kvf "$names/in/sub/камера.kvf"

expected=("alaw:h264 pcm_alaw" "mulaw-behind:h264 pcm_mulaw" "video:h264" "late-audio:h264 pcm_alaw"
          "voice:h264 pcm_s16le" "convert-sample:h264 pcm_alaw" "convert-voice:h264 pcm_s16le")

for win in "${builds[@]}"; do
  wine=${loader[$win]}
  out=$parity/$(basename "$win")
  mkdir -p "$out"
  wine_run=(cmake/wine-run.sh "$wine" "$WINEPREFIX" "$win/bin/wine_status.exe")
  run_wine() { "${wine_run[@]}" "$@"; }

  # Live recordings from packet files, and conversions of recording files.
  for name in alaw mulaw-behind video late-audio voice; do
    run_wine "$win/bin/packet_replay.exe" "$parity/input/$name.pkt" "$out/$name.avi"
  done
  for input in samples/sample.kvf "$parity/input/voice.kvf"; do
    name=convert-$(basename "$input" .kvf)
    logged "$out/$name.log" run_wine "$win/bin/kvf2avi.exe" "$input" "$out/$name.avi"
  done

  # Each Windows file equals the Linux one and is sound.
  for entry in "${expected[@]}"; do
    name=${entry%%:*}
    if ! cmp "$out/$name.avi" "$parity/linux/$name.avi"; then
      fail "$win: $name: the Windows and the Linux file differ"
      continue
    fi
    sound "$out/$name.avi" "${entry#*:}" 100
    echo "$win: same bytes, sound file: $name ($(stat -c %s "$out/$name.avi") bytes)"
  done

  # The tools' paths are UTF-8 by their manifest, whatever the code page:
  # the folder form and the single form convert, kvfinfo probes.
  for locale in de_DE ru_RU; do
    # Set for Wine only: bash itself has no such locale.
    named() { env LOCPATH="$locales" LC_ALL="$locale.UTF-8" "${wine_run[@]}" "$@"; }
    result=$out/names-$locale
    logged "$result.log" named "$win/bin/kvf2avi.exe" -o "$result" "$names/in" >/dev/null
    logged "$result.log" named "$win/bin/kvf2avi.exe" "$names/in/sub/камера.kvf" "$result/камера.avi"
    for avi in "$result/Süd.avi" "$result/sub/камера.avi" "$result/камера.avi"; do
      cmp "$avi" "$parity/linux/convert-sample.avi" || fail "$win: $locale: $avi differs or is missing"
    done
    for kvf in "$names/in/Süd.kvf" "$names/in/sub/камера.kvf"; do
      logged "$result.log" named "$win/bin/kvfinfo.exe" "$kvf" >/dev/null
    done
    echo "$win: $locale: Süd.kvf and камера.kvf converted (folder and single form) and probed"

    # Without the manifest the names are in the ANSI code page: the one that
    # it has converts, the other is named as the one that it cannot hold.
    case $locale in
      de_DE) held="Süd" lacked=sub/камера ;;
      *) held=sub/камера lacked="Süd" ;;
    esac
    result=$out/ansi-$locale
    status=0
    named "$win/bin/kvf2avi_ansi.exe" -o "$result" "$names/in" >"$result.out" 2>"$result.err" ||
      status=$?
    cmp "$result/$held.avi" "$parity/linux/convert-sample.avi" ||
      fail "$win: $locale without the manifest: $held.kvf not converted"
    [ ! -e "$result/$lacked.avi" ] && [ "$status" -eq 4 ] &&
      grep -q "${lacked#sub/}.kvf: .*lacks" "$result.err" ||
      fail "$win: $locale without the manifest: ${lacked#sub/}.kvf not refused by name (status $status)"
    status=0
    named "$win/bin/kvf2avi_ansi.exe" "$names/in/$lacked.kvf" "$result/single.avi" \
      >"$result.out" 2>"$result.err" || status=$?
    [ "$status" -eq 2 ] && grep -q "argument 1 (.*) has a character .* lacks" "$result.err" ||
      fail "$win: $locale without the manifest: the argument ${lacked#sub/}.kvf not refused (status $status)"
    echo "$win: $locale without the manifest: $held.kvf converted, ${lacked#sub/}.kvf refused by name"
  done

  # The AAC mode of a build without libfaac, Windows alone: the stage never
  # opens, so the video is whole and, without an audio chunk, the file
  # declares no audio stream.
  run_wine "$win/bin/packet_replay.exe" --aac "$parity/input/alaw.pkt" "$out/aac-without-libfaac.avi"
  sound "$out/aac-without-libfaac.avi" "h264" 100
  echo "$win: sound file: aac-without-libfaac"
done

# The SDK: its files as listed, and a client built from it alone with
# clang's Visual C++ target and lld-link (velmora.lib, no mingw-w64 runtime)
# for each architecture, which converts the sample under Wine.
sdk_zip=out/windows/velmora-sdk-$(sed -nE 's/^project\(velmora VERSION ([0-9.]+).*/\1/p' CMakeLists.txt)-windows.zip
# The reference's pages are Doxygen's to name: its front page stands for them.
# The list is taken once: grep -q ending a pipe early would fail it.
sdk_files=$(cmake -E tar tf "$sdk_zip" | grep -v '/$' | sort)
grep -v '/doc/html/' <<<"$sdk_files" | diff tests/windows_sdk_files.txt - ||
  fail "$sdk_zip: its files differ from tests/windows_sdk_files.txt"
grep -qx 'velmora-sdk-[0-9.]*-windows/doc/html/index.html' <<<"$sdk_files" ||
  fail "$sdk_zip: the reference (doc/html/index.html) is missing"
sdk=$parity/sdk
mkdir -p "$sdk"
(cd "$sdk" && cmake -E tar xf "$OLDPWD/$sdk_zip")
sdk_root=$(echo "$sdk"/velmora-sdk-*-windows)
# Nothing in it names this machine's folders, and its binaries are stripped,
# each with its debug information in debug/.
! grep -rlF "$PWD" "$sdk_root" || fail "$sdk_zip: the files above hold the build's paths"
for binary in "$sdk_root"/x*/bin/* "$sdk_root"/x*/standin/*; do
  ! x86_64-w64-mingw32-objdump -h "$binary" | grep -q '\.debug_info' ||
    fail "$binary: not stripped"
  [ -s "$sdk_root/$(basename "$(dirname "$(dirname "$binary")")")/debug/$(basename "$binary").debug" ] ||
    fail "$binary: no debug file"
done
declare -A msvc_target=([x64]=x86_64-pc-windows-msvc [x86]=i686-pc-windows-msvc)
declare -A lld_machine=([x64]=x64 [x86]=i386)
declare -A mingw_lib=([x64]=/usr/x86_64-w64-mingw32/lib [x86]=/usr/i686-w64-mingw32/lib)
declare -A sdk_loader=([x64]=/usr/lib/wine/wine64 [x86]=/usr/lib/wine/wine)
for arch in x64 x86; do
  client=$sdk_root/$arch/bin/sdk_client.exe
  clang --target="${msvc_target[$arch]}" -O2 -Wall -Wextra -Werror -ffreestanding -fno-builtin \
    -fno-stack-protector -I"$sdk_root/include" -c tests/sdk_client.c -o "$sdk/client-$arch.obj"
  # kernel32's import library comes from mingw-w64: the Windows SDK's is not on this machine.
  lld-link /nologo /subsystem:console /entry:Start /nodefaultlib /safeseh:no \
    /machine:"${lld_machine[$arch]}" /out:"$client" "$sdk/client-$arch.obj" \
    "$sdk_root/$arch/lib/velmora.lib" "${mingw_lib[$arch]}/libkernel32.a"
  cmake/wine-run.sh "${sdk_loader[$arch]}" "$WINEPREFIX" out/windows/bin/wine_status.exe "$client" \
    samples/sample.kvf "$sdk/$arch.avi"
  cmp "$sdk/$arch.avi" "$parity/linux/convert-sample.avi" ||
    fail "SDK $arch: the client's conversion differs from the Linux one"
  sound "$sdk/$arch.avi" "h264 pcm_alaw" 100
  echo "SDK $arch: a Visual C++ client linked with velmora.lib converted the sample"
done

if [ "$failures" -ne 0 ]; then
  echo "$failures comparison(s) failed" >&2
  exit 1
fi
echo "Windows builds (x64, x86): tests and comparisons passed in $(($(date +%s) - started)) s"
