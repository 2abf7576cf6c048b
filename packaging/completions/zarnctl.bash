# bash completion for zarnctl
# Global options come before the command, as zarnctl only accepts them there.

_zarnctl() {
    local cur=${COMP_WORDS[COMP_CWORD]}
    local prev=""
    local i=1 word command=""
    local commands="import sync servers select connect disconnect status diagnostics watch wait exclude excluded help"

    # "--mode=se" arrives as "--mode" "=" "se" (= is a word break): treat it as "--mode se".
    if ((COMP_CWORD >= 1)); then
        prev=${COMP_WORDS[COMP_CWORD - 1]}
        if [[ $cur == "=" ]]; then
            cur=""
        elif [[ $prev == "=" ]] && ((COMP_CWORD >= 2)); then
            prev=${COMP_WORDS[COMP_CWORD - 2]}
        fi
    fi

    # The command is the first word that is neither an option nor an option's value.
    while ((i < COMP_CWORD)); do
        word=${COMP_WORDS[i]}
        case $word in
            --state-dir | --socket)
                if [[ ${COMP_WORDS[i + 1]-} == "=" ]]; then ((i += 2)); else ((i += 1)); fi
                ;;
            -*) ;;
            *)
                command=$word
                break
                ;;
        esac
        ((i += 1))
    done

    COMPREPLY=()
    case $command in
        "")
            case $prev in
                --state-dir)
                    compopt -o filenames 2>/dev/null
                    mapfile -t COMPREPLY < <(compgen -d -- "$cur")
                    return
                    ;;
                --socket)
                    compopt -o filenames 2>/dev/null
                    mapfile -t COMPREPLY < <(compgen -f -- "$cur")
                    return
                    ;;
            esac
            if [[ $cur == -* ]]; then
                mapfile -t COMPREPLY < <(compgen -W "--state-dir --socket --help -h --version" -- "$cur")
            else
                mapfile -t COMPREPLY < <(compgen -W "$commands" -- "$cur")
            fi
            ;;
        connect)
            case $prev in
                --mode)
                    mapfile -t COMPREPLY < <(compgen -W "fastest stable secure manual" -- "$cur")
                    return
                    ;;
                --protocol)
                    mapfile -t COMPREPLY < <(compgen -W "http2 quic" -- "$cur")
                    return
                    ;;
            esac
            if [[ $cur == -* ]]; then
                mapfile -t COMPREPLY < <(compgen -W "--mode --anti-dpi --smart-routing --protocol --kill-switch --reconnect --help" -- "$cur")
            fi
            ;;
        watch)
            if [[ $cur == -* ]]; then
                mapfile -t COMPREPLY < <(compgen -W "--json-lines --help" -- "$cur")
            fi
            ;;
        wait)
            if [[ $prev == --timeout ]]; then
                return  # seconds are the user's to type
            fi
            if [[ $cur == -* ]]; then
                mapfile -t COMPREPLY < <(compgen -W "--timeout --help" -- "$cur")
            else
                mapfile -t COMPREPLY < <(compgen -W "connected disconnected connecting" -- "$cur")
            fi
            ;;
        exclude)
            # After "--", the words are a command line of their own.
            local j dashes=0
            for ((j = i + 1; j < COMP_CWORD; j++)); do
                if [[ ${COMP_WORDS[j]} == "--" ]]; then
                    dashes=$j
                    break
                fi
            done
            if ((dashes > 0)); then
                if declare -F _command_offset >/dev/null; then
                    _command_offset $((dashes + 1))
                elif ((COMP_CWORD == dashes + 1)); then
                    mapfile -t COMPREPLY < <(compgen -c -- "$cur")
                else
                    compopt -o filenames 2>/dev/null
                    mapfile -t COMPREPLY < <(compgen -f -- "$cur")
                fi
                return
            fi
            if [[ $prev == --pid ]]; then
                return  # the process ID is the user's to type
            fi
            if [[ $cur == -* ]]; then
                mapfile -t COMPREPLY < <(compgen -W "-- --pid --help" -- "$cur")
            fi
            ;;
        import)
            # The access link is the user's to paste.
            if [[ $cur == -* ]]; then
                mapfile -t COMPREPLY < <(compgen -W "--help" -- "$cur")
            fi
            ;;
        *)
            if [[ $cur == -* ]]; then
                mapfile -t COMPREPLY < <(compgen -W "--help" -- "$cur")
            fi
            ;;
    esac
}

complete -F _zarnctl zarnctl
