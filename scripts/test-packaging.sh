#!/usr/bin/env bash
# Builds the library as Debian packages it (out/packaging, prefix /usr, the
# compiler and linker flags of dpkg-buildflags with every hardening feature),
# makes libvelmora0, libvelmora-dev and velmora-tools with CPack and checks
# what a client gets:
#
#   - lintian finds no error and no warning in the three packages;
#   - their names, their declared dependencies, their files, the ldconfig
#     trigger, and the symbols file, which lists exactly what the libraries
#     export;
#   - the C client tests/packaging/client.c built against the installed tree
#     (cmake --install into a scratch prefix) through the CMake package and
#     through pkg-config, against the build tree through the CMake package,
#     and against the packages installed by dpkg into a scratch root through
#     both (then purged, leaving nothing behind); each
#     build converts the sample recording, and ffprobe judges the result;
#   - kvf2avi, kvfinfo and avirepair from the unpacked packages;
#   - the Python package installed with pip into a scratch virtual
#     environment: its version and metadata as pip shows them, its tests run
#     against the unpacked package's library, and mypy --strict on its
#     sources (where mypy is installed);
#   - the .NET binding's tests, under Mono, against the same library.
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

flags() { DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get "$@"; }
./scripts/build.sh "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr \
  -DVELMORA_TESTS=OFF -DVELMORA_BENCH=OFF -DVELMORA_MANPAGES=ON -DVELMORA_DOCS=ON \
  -DCMAKE_C_FLAGS="$(flags CFLAGS) $(flags CPPFLAGS)" -DCMAKE_CXX_FLAGS="$(flags CXXFLAGS) $(flags CPPFLAGS)" \
  -DCMAKE_EXE_LINKER_FLAGS="$(flags LDFLAGS)" -DCMAKE_SHARED_LINKER_FLAGS="$(flags LDFLAGS)"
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

# --- The Debian packages ------------------------------------------------------
rm -f "$build"/*.deb
(cd "$build" && cpack -G DEB >cpack.log 2>&1) || { cat "$build/cpack.log"; exit 1; }
lib_deb=$build/libvelmora0_${version}_amd64.deb
dev_deb=$build/libvelmora-dev_${version}_amd64.deb
tools_deb=$build/velmora-tools_${version}_amd64.deb
debs=("$lib_deb" "$dev_deb" "$tools_deb")
for deb in "${debs[@]}"; do
  [ -f "$deb" ] || { echo "FAILED: no $deb" >&2; ls "$build"/*.deb >&2; exit 1; }
done
[ "$(ls "$build"/*.deb | wc -l)" -eq 3 ] || fail "cpack made more than the three packages: $(ls "$build"/*.deb)"

# lintian, with the informational and the overridden tags shown.
# (With the overridden tags shown, lintian's own --fail-on counts them too.)
lintian --display-info --show-overrides "${debs[@]}" >"$work/lintian.log" 2>&1 || fail "lintian failed"
echo "lintian:"
grep -v '^running with root privileges' "$work/lintian.log" | sed 's/^/  /'
! grep -q '^[EW]:' "$work/lintian.log" || fail "lintian: $(grep '^[EW]:' "$work/lintian.log")"

# check_package DEB PACKAGE-NAME DEPENDS-PATTERN PATH...: its name, its
# dependencies and its files.
check_package() {
  local deb=$1 name=$2 pattern=$3 contents depends path
  shift 3
  [ "$(dpkg-deb -f "$deb" Package)" = "$name" ] || fail "$deb: not package $name"
  depends=$(dpkg-deb -f "$deb" Depends)
  [[ $depends =~ $pattern ]] || fail "$name: Depends '$depends' does not match '$pattern'"
  contents=$(dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./|/|')
  for path in "$@" "/usr/share/doc/$name/copyright" "/usr/share/doc/$name/changelog.gz"; do
    grep -qx -- "$path" <<<"$contents" || fail "$name: $path is missing"
  done
  echo "ok: $(basename "$deb") ($(stat -c %s "$deb") bytes), Depends: $depends"
}
lib=/usr/$libdir
exact="\\(= ${version//./\\.}\\)" # "(= 0.1.0)" as a regular expression
check_package "$lib_deb" libvelmora0 "(^|, )libfaac0( |,|$)" \
  "$lib/libvelmora.so.0" "$lib/libAudioDecV33.so" /usr/share/doc/libvelmora0/README.md
check_package "$dev_deb" libvelmora-dev "^libvelmora0 $exact" \
  /usr/include/velmora.h "$lib/libvelmora.so" "$lib/pkgconfig/velmora.pc" \
  "$lib/cmake/Velmora/VelmoraConfig.cmake" "$lib/cmake/Velmora/VelmoraConfigVersion.cmake" \
  /usr/share/man/man3/velmora.3.gz /usr/share/doc/libvelmora-dev/html/index.html \
  /usr/share/doc/libvelmora-dev/html/velmora_8h.html
check_package "$tools_deb" velmora-tools "^libvelmora0 $exact.*libfaac0" \
  /usr/bin/kvf2avi /usr/bin/kvfinfo /usr/bin/avirepair \
  /usr/share/man/man1/kvf2avi.1.gz /usr/share/man/man1/kvfinfo.1.gz /usr/share/man/man1/avirepair.1.gz \
  /usr/share/bash-completion/completions/kvf2avi /usr/share/bash-completion/completions/kvfinfo \
  /usr/share/bash-completion/completions/avirepair
# The symbols file lists exactly what the two libraries export, as Debian's
# own check (dpkg-gensymbols at its strictest) finds it in the package.
control=$work/control
dpkg-deb -e "$lib_deb" "$control"
dpkg-deb -x "$lib_deb" "$work/lib-deb"
dpkg-gensymbols -plibvelmora0 -v"$version" -P"$work/lib-deb" -O"$work/symbols" -c4 \
  -e"$work/lib-deb/$lib/libvelmora.so.$version" -e"$work/lib-deb/$lib/libAudioDecV33.so" \
  -I"$control/symbols" >"$work/gensymbols.log" 2>&1 ||
  fail "the symbols file differs from the libraries: $(cat "$work/gensymbols.log")"
grep -qx 'activate-noawait ldconfig' "$control/triggers" || fail "libvelmora0 has no ldconfig trigger"
for deb in "${debs[@]}"; do
  echo "$(basename "$deb"):"
  dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {printf "  %8s  %s%s\n", $3, $6, ($7 ? " " $7 " " $8 : "")}'
done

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

# --- The packages installed into a scratch root -------------------------------
# dpkg installs the three into a root of their own, with a database of its
# own; their dependencies on the system's packages (libc6, libfaac0, ...) are
# outside that root and let pass.
root=$work/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
touch "$root/var/lib/dpkg/status"
dpkg_root() { dpkg --root="$root" --log=/dev/null --force-not-root --force-script-chrootless "$@"; }
dpkg_root --force-depends --no-triggers -i "${debs[@]}" >"$work/dpkg.log" 2>&1 ||
  fail "dpkg -i of the packages: $(cat "$work/dpkg.log")"
installed=$(dpkg-query --admindir="$root/var/lib/dpkg" -W -f='${db:Status-Abbrev}${Package} ' | sort)
[ "$installed" = "ii libvelmora-dev ii libvelmora0 ii velmora-tools " ] ||
  fail "dpkg lists '$installed' as installed"
cmake_client cmake-deb -DCMAKE_PREFIX_PATH="$root/usr"
pkgconfig_client pkgconfig-deb "$root/usr/$libdir" PKG_CONFIG_SYSROOT_DIR="$root" \
  PKG_CONFIG_LIBDIR="$root/usr/$libdir/pkgconfig"
found=$(ldd "$root/usr/bin/kvf2avi" | awk '/libvelmora/ {print $3}')
[[ $found == "$root/"* ]] || fail "kvf2avi from the .deb loads '$found'"
"$root/usr/bin/kvf2avi" "$sample" "$work/kvf2avi-deb.avi" >/dev/null 2>&1 ||
  fail "kvf2avi from the .deb failed"
judge kvf2avi-deb "$work/kvf2avi-deb.avi"
"$root/usr/bin/kvfinfo" "$sample" >"$work/kvfinfo.log" 2>&1 || fail "kvfinfo from the package failed"
grep -q 'avi: *[0-9]* bytes' "$work/kvfinfo.log" || fail "kvfinfo from the package: $(cat "$work/kvfinfo.log")"
"$root/usr/bin/avirepair" "$work/kvf2avi-deb.avi" >/dev/null 2>&1 ||
  fail "avirepair from the package refuses a complete file"
for tool in kvf2avi kvfinfo avirepair; do
  [ "$("$root/usr/bin/$tool" --version)" = "$tool (Velmora) $version" ] ||
    fail "$tool --version from the package"
done

# --- Python package, on the package's library -----------------------------------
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
  fail "Python tests on the package's library"
shown=$(PIP_DISABLE_PIP_VERSION_CHECK=1 "$venv/bin/pip" show velmora)
for field in "Version: $version" "License: MIT" "Author: Velmora maintainers"; do
  grep -qx "$field" <<<"$shown" || fail "pip show velmora has no '$field': $shown"
done
[ "$(cd "$work" && "$venv/bin/python" -c 'import velmora; print(velmora.__version__)')" = "$version" ] ||
  fail "velmora.__version__ is not $version"
if command -v mypy >/dev/null; then
  mypy --strict --cache-dir=/dev/null python/velmora python/build_backend >"$work/mypy.log" 2>&1 ||
    fail "mypy --strict on the Python package: $(cat "$work/mypy.log")"
  echo "ok: mypy --strict on the Python package"
else
  echo "skipped: mypy --strict (no mypy; Debian package mypy)"
fi

# --- .NET binding, on the package's library ----------------------------------
LD_LIBRARY_PATH="$root/usr/$libdir" dotnet/tests/run.sh "$work/dotnet" "$sample" "$root/usr/bin/kvf2avi" ||
  fail ".NET tests on the package's library"

# Purged, the packages leave no file behind in their root.
dpkg_root --purge velmora-tools libvelmora-dev libvelmora0 >"$work/purge.log" 2>&1 ||
  fail "dpkg --purge of the packages: $(cat "$work/purge.log")"
left=$(find "$root/usr" ! -type d 2>/dev/null || true)
[ -z "$left" ] || fail "purged, the packages leave $left"

if [ "$failures" -ne 0 ]; then
  echo "packaging: $failures check(s) failed" >&2
  exit 1
fi
echo "packaging: every check passed"
