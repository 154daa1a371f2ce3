# bash completion for pwk: the commands, each command's options, and file
# names everywhere else. Installed as share/bash-completion/completions/pwk.
#
# The commands and options are read from the tool's own help (the command
# list of `pwk help`, the options in the synopsis of `pwk help COMMAND`), so
# the completion always knows what the pwk being completed knows.

_pwk() {
    local program=${COMP_WORDS[0]}
    local current=${COMP_WORDS[COMP_CWORD]}
    local commands
    commands=$("$program" help 2>/dev/null | sed -n 's/^  \([a-z][a-z]*\) .*/\1/p')
    if [ "$COMP_CWORD" -eq 1 ]; then
        COMPREPLY=($(compgen -W "$commands help --version --help" -- "$current"))
        return
    fi
    local command=${COMP_WORDS[1]}
    if [ "$command" = help ]; then
        COMPREPLY=($(compgen -W "$commands" -- "$current"))
        return
    fi
    if [ "${COMP_WORDS[COMP_CWORD - 1]}" = "--format" ]; then
        COMPREPLY=($(compgen -W "csv json" -- "$current"))
        return
    fi
    if [[ "$current" == -* ]]; then
        local options
        options=$("$program" help "$command" 2>/dev/null | head -n 1 | grep -o -- '--[a-z][a-z-]*' | sort -u)
        COMPREPLY=($(compgen -W "$options" -- "$current"))
        return
    fi
    COMPREPLY=($(compgen -f -- "$current"))
}
complete -o filenames -F _pwk pwk
