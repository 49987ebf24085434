# bash completion for the dvrcore tools; installed under each tool's name, so that bash-completion
# finds it for whichever is completed first.
_dvrcore_tool() {
    local cur prev words cword
    _init_completion || return
    case $prev in
        --dir) _filedir -d; return ;;
        --socket | --core) _filedir; return ;;
        --timeout | --interval | --count | --name | --identity-version | --source | --kind | --class | --level)
            return ;;
        --type) COMPREPLY=($(compgen -W 'event log ipc-in ipc-out refused' -- "$cur")); return ;;
    esac
    local options
    case ${words[0]##*/} in
        dvrcore-ctl)
            options='--dir --socket --json --help --version'
            [[ $cur != -* ]] && options='status log-level'
            ;;
        dvrcore-monitor)
            options='--dir --socket --json --count --source --kind --class --level --type --help --version' ;;
        dvrcore-top) options='--dir --socket --once --json --interval --help --version' ;;
        dvrcore-inspect)
            if [[ $cur != -* ]]; then
                _filedir so
                return
            fi
            options='--json --timeout --dir --help --version'
            ;;
        dvrcore-dev-supervisor)
            options='--core --name --identity-version --background --no-identity --help --version' ;;
    esac
    COMPREPLY=($(compgen -W "$options" -- "$cur"))
}
complete -F _dvrcore_tool dvrcore-ctl dvrcore-monitor dvrcore-top dvrcore-inspect dvrcore-dev-supervisor
