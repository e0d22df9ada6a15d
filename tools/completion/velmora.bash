# bash completion of kvf2avi, kvfinfo and avirepair (bash-completion). The
# options come from each program's own --help, so that every option it lists
# is offered; the files offered are those that each option or argument takes.

_velmora_tools()
{
    local cur prev words cword
    # -s: --audio=KIND comes as --audio and KIND.
    _init_completion -s || return

    local program=${words[0]##*/}
    case $program:$prev in
        kvf2avi:-o)
            _filedir -d
            return
            ;;
        kvf2avi:-j)
            return
            ;;
        avirepair:--audio)
            COMPREPLY=($(compgen -W 'none alaw mulaw pcm aac' -- "$cur"))
            return
            ;;
    esac
    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W '$(_parse_help "${words[0]}")' -- "$cur"))
        return
    fi

    case $program in
        kvf2avi)
            # Recordings and folders of them; the output of the first form.
            _filedir '@(kvf|KVF|avi|AVI)'
            ;;
        kvfinfo)
            _filedir '@(kvf|KVF)'
            ;;
        avirepair)
            _filedir '@(avi|AVI)'
            ;;
    esac
} &&
    complete -F _velmora_tools kvf2avi kvfinfo avirepair

# ex: filetype=sh
