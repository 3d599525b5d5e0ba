# bash completion for kel-create-db
_kel_create_db() {
    local cur=${COMP_WORDS[COMP_CWORD]}
    local options="--recreate --print-sql --validate --plan --create-missing-tables
        --update-serverid-prompt --update-serverid-auto -h --help -V --version"
    local word used=" "
    # Each option may be given once.
    for word in "${COMP_WORDS[@]:1:COMP_CWORD-1}"; do
        used+="$word "
    done
    local candidates=()
    for word in $options; do
        [[ $used == *" $word "* ]] || candidates+=("$word")
    done
    COMPREPLY=($(compgen -W "${candidates[*]}" -- "$cur"))
}
complete -F _kel_create_db kel-create-db
