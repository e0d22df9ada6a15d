#!/usr/bin/env bash
# Installs what building and testing need on a Debian bookworm machine.
# Safe to run again: it installs only what is missing.
#
#   scripts/setup.sh [GROUP...]     (every group without arguments)
#
#   main  building the library and kvf2avi, and ffprobe to show the result
#   test  everything the tests need besides: the test frameworks, the
#         sanitizer and fuzzer runtimes, Valgrind, GStreamer, mpv and
#         mediainfo as clients, mingw-w64 and Wine (64- and 32-bit) for the
#         Windows builds, lld and llvm (llvm-dlltool) for the Visual C++
#         import libraries of the SDK and a client linked with them,
#         locales for the code pages that the Windows tests run under,
#         pkg-config, dpkg-dev and lintian for the packaging checks, scdoc,
#         man and Doxygen for the manual pages and the reference, pytest and
#         mypy for the Python binding, Mono's C# compiler and runtime for the .NET binding,
#         bash-completion for the completion's test
set -euo pipefail

main=(cmake ninja-build g++ libfaac-dev ffmpeg)
test=(clang libclang-rt-14-dev libgtest-dev libgmock-dev libbenchmark-dev binutils valgrind bc
      gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-base-apps
      gstreamer1.0-plugins-good gstreamer1.0-plugins-bad gstreamer1.0-libav mpv mediainfo
      googletest g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 g++-mingw-w64-i686-posix
      binutils-mingw-w64-i686 mingw-w64-tools wine wine64 wine32:i386 lld llvm locales
      pkgconf dpkg-dev python3 python3-venv python3-pytest mypy lintian scdoc man-db
      doxygen mono-mcs mono-runtime bash-completion)

groups=("$@")
[ ${#groups[@]} -eq 0 ] && groups=(main test)
packages=()
for group in "${groups[@]}"; do
  case $group in
    main) packages+=("${main[@]}") ;;
    test) packages+=("${test[@]}") ;;
    *) echo "setup.sh: unknown group '$group' (main, test)" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "setup.sh: installing ${missing[*]}"

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"

# libfaac lives in Debian's non-free component.
nonfree=/etc/apt/sources.list.d/debian-non-free.sources
if [ ! -f "$nonfree" ]; then
  $SUDO tee "$nonfree" >/dev/null <<'SRC'
Types: deb
URIs: http://deb.debian.org/debian
Suites: bookworm
Components: non-free
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
fi

# 32-bit Wine (wine32) is a package of Debian's i386 architecture.
for p in "${missing[@]}"; do
  case $p in
    *:i386)
      dpkg --print-foreign-architectures | grep -qx i386 || $SUDO dpkg --add-architecture i386
      break
      ;;
  esac
done

export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
