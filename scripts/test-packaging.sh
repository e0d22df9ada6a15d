#!/usr/bin/env bash
# Builds the library as Debian packages it (out/packaging, prefix /usr), makes
# velmora_<version>_amd64.deb with CPack and checks what a client gets:
#
#   - the .deb's name, its declared dependencies and its files;
#   - the C client tests/packaging/client.c built against the installed tree
#     (cmake --install into a scratch prefix) through the CMake package and
#     through pkg-config, against the build tree through the CMake package,
#     and against the .deb unpacked into a scratch root through both; each
#     build converts the sample recording, and ffprobe judges the result;
#   - kvf2avi from the unpacked .deb;
#   - the Python package installed with pip into a scratch virtual
#     environment, its tests run against the unpacked .deb's library.
set -euo pipefail
cd "$(dirname "$0")/.."
root_dir=$PWD

build=out/packaging
sample=$root_dir/samples/sample.kvf
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAILED: $*" >&2
  failures=$((failures + 1))
}

./scripts/build.sh "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr \
  -DVELMORA_TESTS=OFF -DVELMORA_BENCH=OFF
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
libdir=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:PATH=//p' "$build/CMakeCache.txt")

# judge NAME AVI: ffprobe finds H.264 and A-law audio, 100 pictures (the
# sample's 4 s at 25 fps).
judge() {
  local name=$1 avi=$2 streams frames
  streams=$(ffprobe -v error -show_entries stream=codec_name -of csv=p=0 "$avi" | tr '\n' ' ')
  frames=$(ffprobe -v error -count_packets -select_streams v:0 \
    -show_entries stream=nb_read_packets -of csv=p=0 "$avi")
  if [ "$streams" = "h264 pcm_alaw " ] && [ "$frames" = 100 ]; then
    echo "ok: $name"
  else
    fail "$name: ffprobe finds '$streams' with $frames pictures"
  fi
}

# run_client NAME PROGRAM [ENV...]: the client converts the sample.
run_client() {
  local name=$1 program=$2 out=$work/$1.avi
  shift 2
  if env "$@" "$program" "$sample" "$out" >"$work/$name.log" 2>&1; then
    judge "$name" "$out"
  else
    fail "$name: the client failed: $(cat "$work/$name.log")"
  fi
}

# cmake_client NAME [CMAKE OPTIONS...]: the client built with find_package(Velmora).
cmake_client() {
  local name=$1
  shift
  if cmake -S tests/packaging -B "$work/$name" -G Ninja "$@" >"$work/$name.configure.log" 2>&1 &&
    cmake --build "$work/$name" >"$work/$name.build.log" 2>&1; then
    run_client "$name" "$work/$name/client"
  else
    fail "$name: $(tail -n 20 "$work/$name".*.log)"
  fi
}

# pkgconfig_client NAME LIBRARY_DIR [PKG-CONFIG ENV...]: cc client.c $(pkg-config ...)
pkgconfig_client() {
  local name=$1 lib=$2 flags
  shift 2
  if flags=$(env "$@" pkg-config --cflags --libs velmora) &&
    [ "$(env "$@" pkg-config --modversion velmora)" = "$version" ] &&
    cc -std=c99 -Wall -Wextra -Wpedantic -Werror tests/packaging/client.c $flags \
      -o "$work/$name" 2>"$work/$name.build.log"; then
    run_client "$name" "$work/$name" LD_LIBRARY_PATH="$lib"
  else
    fail "$name: pkg-config gives '${flags:-}': $(cat "$work/$name.build.log" 2>/dev/null)"
  fi
}

# --- The Debian package ------------------------------------------------------
(cd "$build" && cpack -G DEB >cpack.log 2>&1) || { cat "$build/cpack.log"; exit 1; }
deb=$build/velmora_${version}_amd64.deb
[ -f "$deb" ] || { echo "FAILED: no $deb" >&2; ls "$build"/*.deb >&2; exit 1; }
depends=$(dpkg-deb -f "$deb" Depends)
[[ $depends =~ (^|, )libfaac0( |,|$) ]] || fail ".deb: Depends '$depends' names no libfaac0"
contents=$(dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./|/|')
expected=(/usr/include/velmora.h /usr/bin/kvf2avi
          "/usr/$libdir/libvelmora.so" "/usr/$libdir/libvelmora.so.0" "/usr/$libdir/libAudioDecV33.so"
          "/usr/$libdir/pkgconfig/velmora.pc" "/usr/$libdir/cmake/Velmora/VelmoraConfig.cmake"
          "/usr/$libdir/cmake/Velmora/VelmoraConfigVersion.cmake" /usr/share/doc/velmora/README.md)
[ -x "$build/bin/kvfinfo" ] && expected+=(/usr/bin/kvfinfo)
for path in "${expected[@]}"; do
  grep -qx -- "$path" <<<"$contents" || fail ".deb: $path is missing"
done
echo "ok: $(basename "$deb") ($(stat -c %s "$deb") bytes), Depends: $depends"

# --- Installed tree, build tree ---------------------------------------------
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
cmake_client cmake-installed -DCMAKE_PREFIX_PATH="$prefix"
cmake_client cmake-build-tree -DVelmora_DIR="$root_dir/$build"
pkgconfig_client pkgconfig-installed "$prefix/$libdir" PKG_CONFIG_PATH="$prefix/$libdir/pkgconfig"
# The package's version promise: the same major version, no newer minor.
for wants in 1.0 0.99; do
  if cmake -S tests/packaging -B "$work/wants-$wants" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
    -DVELMORA_CLIENT_WANTS="$wants" >/dev/null 2>&1; then
    fail "find_package(Velmora $wants) accepts version $version"
  fi
done

# --- The .deb unpacked into a scratch root ----------------------------------
root=$work/root
dpkg-deb -x "$deb" "$root"
cmake_client cmake-deb -DCMAKE_PREFIX_PATH="$root/usr"
pkgconfig_client pkgconfig-deb "$root/usr/$libdir" PKG_CONFIG_SYSROOT_DIR="$root" \
  PKG_CONFIG_LIBDIR="$root/usr/$libdir/pkgconfig"
found=$(ldd "$root/usr/bin/kvf2avi" | awk '/libvelmora/ {print $3}')
[[ $found == "$root/"* ]] || fail "kvf2avi from the .deb loads '$found'"
"$root/usr/bin/kvf2avi" "$sample" "$work/kvf2avi-deb.avi" >/dev/null 2>&1 ||
  fail "kvf2avi from the .deb failed"
judge kvf2avi-deb "$work/kvf2avi-deb.avi"

# --- Python package, on the .deb's library -----------------------------------
# Debian's python3 with its pytest (python3-pytest), seen from the virtual
# environment; pip builds the package with the backend in python/ and needs
# no package index.
venv=$work/venv
/usr/bin/python3 -m venv --system-site-packages "$venv"
PIP_DISABLE_PIP_VERSION_CHECK=1 "$venv/bin/pip" install --no-index -q ./python
where=$(cd "$work" && "$venv/bin/python" -c 'import velmora; print(velmora.__file__)')
[[ $where == "$venv/"* ]] || fail "pip install ./python: velmora is imported from $where"
(cd "$work" && VELMORA_LIBRARY="$root/usr/$libdir/libvelmora.so.0" PYTHONDONTWRITEBYTECODE=1 \
  "$venv/bin/python" -m pytest -q -p no:cacheprovider "$root_dir/python/tests") ||
  fail "Python tests on the .deb's library"

if [ "$failures" -ne 0 ]; then
  echo "packaging: $failures check(s) failed" >&2
  exit 1
fi
echo "packaging: every check passed"
