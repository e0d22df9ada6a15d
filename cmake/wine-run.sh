#!/usr/bin/env bash
# wine-run.sh WINE PREFIX LAUNCHER PROGRAM.exe [ARGS...]: runs a Windows
# program of the cross build under Wine, in the build's own prefix, and exits
# with the program's status.
#
# LAUNCHER is the build's wine_status.exe (cmake/wine_status.c), once built:
# the program runs under it, and the status that it writes is the program's
# own. Wine's exit status is not: once a Windows process has ended, the
# wineserver kills its Unix process with SIGKILL if that has not gone within
# a second, which on a loaded machine happens to programs that had finished
# and succeeded.
#
# The program writes into files, which are passed on once it has ended: Wine's
# background processes (services.exe and the like), which the first program
# of a wineserver starts, inherit its standard output and error, and on pipes
# they would keep CTest waiting long after the program is gone. The Windows C
# runtime ends text lines with CRLF; the carriage returns are taken out, so
# that CTest and gtest_discover_tests read plain lines.
set -u
wine=$1
prefix=$2
launcher=$3
shift 3
export WINEPREFIX=$prefix
export WINEDEBUG=${WINEDEBUG:--all}
# No Mono or Gecko installer dialogs when a run finds the prefix new.
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
mkdir -p "$prefix"
out=$(mktemp)
err=$(mktemp)
status_file=$(mktemp)
trap 'rm -f "$out" "$err" "$status_file"' EXIT
if [ -f "$launcher" ]; then
  # A Unix path: the launcher asks Wine for its Windows form.
  export VELMORA_WINE_STATUS=$status_file
  "$wine" "$launcher" "$@" </dev/null >"$out" 2>"$err"
else
  "$wine" "$@" </dev/null >"$out" 2>"$err"
fi
status=$?
if [ -s "$status_file" ]; then
  written=$(tr -d '\r\n' <"$status_file")
  if [ "$written" != "$status" ]; then
    echo "wine-run.sh: $1 ended with status $written; Wine reported $status for it" >&2
  fi
  status=$((written & 255))
fi
tr -d '\r' <"$out"
tr -d '\r' <"$err" >&2
exit "$status"
