#!/usr/bin/env bash
# check_manpages.sh MANDIR EXPORTS TOOL...: every page in MANDIR renders
# without a warning of man; the page of each TOOL (MANDIR/NAME.1) names every
# option that TOOL --help lists, and velmora.3 every export in EXPORTS.
#
# The options are read from --help itself, so that a new option without its
# page fails here: each line of the help that begins with blanks and a "-"
# gives the options in its first column (up to two blanks in a row), such as
# "-h, --help" or "-o OUTDIR".
set -uo pipefail
mandir=$1
exports=$2
shift 2
failures=0
fail() {
  echo "FAILED: $*" >&2
  failures=$((failures + 1))
}

# render PAGE: the page as plain text, one paragraph a line.
render() {
  MANWIDTH=1000 LC_ALL=C.UTF-8 man --warnings -E ascii -l "$1" 2>"$1.warnings" | col -b
}

# has TEXT WORD: WORD stands in TEXT on its own (not as part of a longer
# option or name).
has() {
  grep -qE -- "(^|[^-A-Za-z0-9_])$(sed 's/[.[\*^$]/\\&/g' <<<"$2")([^-A-Za-z0-9_]|$)" <<<"$1"
}

for page in "$mandir"/*.[0-9]; do
  render "$page" >/dev/null
  [ -s "$page.warnings" ] && fail "$(basename "$page"): $(cat "$page.warnings")"
done

for tool in "$@"; do
  name=$(basename "$tool")
  page=$mandir/$name.1
  [ -f "$page" ] || { fail "$name: no page $page"; continue; }
  text=$(render "$page")
  options=$("$tool" --help | sed -nE 's/^[[:space:]]+(-[^[:space:]].*)$/\1/p' |
    sed -E 's/  .*//' | grep -oE -- '--?[A-Za-z0-9][-A-Za-z0-9]*' | sort -u)
  [ -n "$options" ] || fail "$name: --help lists no option"
  for option in $options; do
    has "$text" "$option" || fail "$name: $option is in --help but not in $name(1)"
  done
  echo "$name(1): $(wc -w <<<"$options") options of --help: $(tr '\n' ' ' <<<"$options")"
done

text=$(render "$mandir/velmora.3")
while read -r export; do
  has "$text" "$export" || fail "velmora(3) does not name $export"
done <"$exports"

[ "$failures" -eq 0 ] && echo "manual pages: every option and export is in its page"
exit $((failures != 0))
