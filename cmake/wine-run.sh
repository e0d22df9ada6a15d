#!/usr/bin/env bash
# wine-run.sh WINE PREFIX PROGRAM.exe [ARGS...]: runs a Windows program of the
# cross build under Wine, in the build's own prefix, and exits with the
# program's status.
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
shift 2
export WINEPREFIX=$prefix
export WINEDEBUG=${WINEDEBUG:--all}
# No Mono or Gecko installer dialogs when a run finds the prefix new.
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
mkdir -p "$prefix"
out=$(mktemp)
err=$(mktemp)
trap 'rm -f "$out" "$err"' EXIT
"$wine" "$@" </dev/null >"$out" 2>"$err"
status=$?
tr -d '\r' <"$out"
tr -d '\r' <"$err" >&2
exit "$status"
