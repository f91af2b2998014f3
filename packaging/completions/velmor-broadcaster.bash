# bash completion for velmor-broadcaster                                 -*- shell-script -*-
# Commands and options as `velmor-broadcaster --help` and `help connect` list them; the
# values of --sink-name are the sinks the sound server has now (`pactl list sinks short`).

_velmor_broadcaster_sinks() {
    pactl list sinks short 2>/dev/null | while IFS=$'\t' read -r _ name _; do
        [[ -n $name ]] && printf '%s\n' "$name"
    done
}

_velmor_broadcaster() {
    local cur prev words cword
    _init_completion -n : || return

    local commands="connect list-sinks help"
    local command="" i
    for ((i = 1; i < cword; i++)); do
        case ${words[i]} in
            connect | list-sinks | help)
                command=${words[i]}
                break
                ;;
        esac
    done

    case $command in
        "")
            if [[ $cur == -* ]]; then
                COMPREPLY=($(compgen -W '-h --help -V --version' -- "$cur"))
            else
                COMPREPLY=($(compgen -W "$commands" -- "$cur"))
            fi
            ;;
        help)
            ((cword == i + 1)) && COMPREPLY=($(compgen -W "$commands" -- "$cur"))
            ;;
        list-sinks)
            COMPREPLY=($(compgen -W '-h --help' -- "$cur"))
            ;;
        connect)
            case $prev in
                --sink-name)
                    local IFS=$'\n'
                    COMPREPLY=($(compgen -W "$(_velmor_broadcaster_sinks)" -- "$cur"))
                    return
                    ;;
                --dscp)
                    COMPREPLY=($(compgen -W 'EF AF41 AF42 AF43 AF31 AF32 AF33 AF21 AF22 AF23 AF11 AF12 AF13
                        CS0 CS1 CS2 CS3 CS4 CS5 CS6 CS7 VA LE' -- "${cur^^}"))
                    return
                    ;;
                --channels | --name | --metrics | --silence-warn)
                    # A number, a name the mixer knows or an address: nothing to offer.
                    return
                    ;;
            esac
            if [[ $cur == -* ]]; then
                COMPREPLY=($(compgen -W '--channels --name --sink-name --no-sink --dscp --metrics --silence-warn
                    -v --verbose -h --help' -- "$cur"))
            fi
            __ltrim_colon_completions "$cur"
            ;;
    esac
} &&
    complete -F _velmor_broadcaster velmor-broadcaster

# ex: filetype=sh
