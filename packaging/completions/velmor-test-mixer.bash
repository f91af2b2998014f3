# bash completion for velmor-test-mixer                                  -*- shell-script -*-

_velmor_test_mixer() {
    local cur prev words cword
    _init_completion -n : || return

    case $prev in
        -w | --wav)
            _filedir wav
            return
            ;;
        -l | --listen | -s | --sender | -r | --rate | -f | --frames)
            return
            ;;
    esac
    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W '-l --listen -s --sender -r --rate -f --frames -w --wav -h --help -V --version' \
            -- "$cur"))
    fi
} &&
    complete -F _velmor_test_mixer velmor-test-mixer

# ex: filetype=sh
