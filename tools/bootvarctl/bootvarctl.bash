# bash completion for bootvarctl. The tool itself says what may follow the
# words before the cursor (bootvarctl __complete WORD...), so that the
# completion knows every subcommand and option the tool knows.
_bootvarctl() {
    local line=${COMP_LINE:0:COMP_POINT} words cur out
    read -ra words <<<"$line"
    [[ -z $line || $line == *[[:space:]] ]] && words+=("")
    ((${#words[@]} >= 2)) || return 0
    cur=${words[-1]}
    out=$("${words[0]}" __complete "${words[@]:1}" 2>/dev/null) || return 0
    local IFS=$'\n'
    if [[ $out == :files ]]; then
        compopt -o filenames 2>/dev/null
        COMPREPLY=($(compgen -f -- "$cur"))
        return 0
    fi
    COMPREPLY=($(compgen -W "$out" -- "$cur"))
    # Readline replaces only what follows the last word break in the word
    # ('=' in --json=pretty, ':' in a URI): drop what comes before it.
    local broken=${cur%"${cur##*[=:]}"}
    if [[ -n $broken && $COMP_WORDBREAKS == *"${broken: -1}"* ]]; then
        COMPREPLY=("${COMPREPLY[@]#"$broken"}")
    fi
}
complete -F _bootvarctl bootvarctl
