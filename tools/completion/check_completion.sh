#!/usr/bin/env bash
# check_completion.sh COMPLETION KVF2AVI KVFINFO AVIREPAIR: the bash completion
# of the three programs, with bash-completion loaded, offers every option that
# each program's --help lists, the files that each argument takes, and the
# values of avirepair --audio.
set -uo pipefail
completion=$1
shift
# shellcheck disable=SC1091
source /usr/share/bash-completion/bash_completion
# shellcheck disable=SC1090
source "$completion"
failures=0
fail() {
  echo "FAILED: $*" >&2
  failures=$((failures + 1))
}

# complete_line WORD...: what completing the last WORD offers, sorted, one line.
complete_line() {
  COMP_WORDS=("$@")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMP_LINE="$*"
  COMP_POINT=${#COMP_LINE}
  COMPREPLY=()
  _velmora_tools "${COMP_WORDS[0]}" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
  [ ${#COMPREPLY[@]} -eq 0 ] || printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' '
}

declare -A tool
for program in "$@"; do
  tool[$(basename "$program")]=$program
done

# Every option of --help (its first column, as the manual pages' check reads
# it) is offered for "-".
for name in kvf2avi kvfinfo avirepair; do
  offered=$(complete_line "${tool[$name]}" -)
  for option in $("${tool[$name]}" --help | sed -nE 's/^[[:space:]]+(-[^[:space:]].*)$/\1/p' |
    sed -E 's/  .*//' | grep -oE -- '--[A-Za-z0-9][-A-Za-z0-9]*' | sort -u); do
    [[ " $offered" == *" $option "* ]] || fail "$name -<TAB> does not offer $option (offers: $offered)"
  done
done

# Files, in a folder with a recording, an AVI file, another file and a folder.
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
mkdir "$dir/cam1"
touch "$dir/0800.kvf" "$dir/0900.KVF" "$dir/0800.avi" "$dir/notes.txt"
cd "$dir" || exit 1
while IFS='|' read -r words expected; do
  # shellcheck disable=SC2086 # the words are split on purpose
  set -- $words
  first=${tool[$1]}
  shift
  got=$(complete_line "$first" "$@" "")
  [ "$got" = "$expected" ] || fail "$words <TAB>: '$got', not '$expected'"
done <<'CASES'
kvf2avi|0800.avi 0800.kvf 0900.KVF cam1 
kvf2avi -o|cam1 
kvf2avi -j|
kvfinfo --json|0800.kvf 0900.KVF cam1 
avirepair|0800.avi cam1 
avirepair --audio|aac alaw mulaw none pcm 
CASES
got=$(complete_line "${tool[avirepair]}" --audio=m)
[ "$got" = "mulaw " ] || fail "avirepair --audio=m<TAB>: '$got'"
[ "$failures" -eq 0 ] && echo "bash completion: options, files and values offered"
exit $((failures != 0))
