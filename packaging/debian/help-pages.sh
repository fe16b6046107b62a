#!/bin/sh
# Makes the manual pages of tarsel and of each of its commands (tarsel.1, tarsel-stream.1,
# ...) with help2man from the tool's own --help, and the bash completion of its commands
# and options from the same text, so that both follow the options as they are.
# Usage: help-pages.sh TARSEL VERSION OUTDIR
# Writes OUTDIR/man1/*.1.gz and OUTDIR/completions/tarsel.
set -eu
tarsel=$1
version=$2
out=$3

rm -rf "$out"
mkdir -p "$out/man1" "$out/completions" "$out/wrappers"

# The commands and what each does, as 'tarsel --help' lists them.
commands=$("$tarsel" --help | sed -n '/^Subcommands:/,$ s/^  \([a-z][a-z0-9-]*\)  .*/\1/p')
if [ -z "$commands" ]; then
    echo "help-pages: $tarsel --help lists no commands" >&2
    exit 1
fi
summary() {
    "$tarsel" --help | sed -n "/^Subcommands:/,\$ s/^  $1  *//p"
}
# The options of one command's --help (or the tool's, without a command): -x and --long.
options() {
    # shellcheck disable=SC2086 # no command: the tool's own options
    "$tarsel" $1 --help | sed -n 's/^  \(-[A-Za-z0-9]\),\(--[A-Za-z0-9-]*\).*/\1 \2/p
s/^  \(--[A-Za-z0-9-]*\).*/\1/p' | tr '\n' ' '
}

see_also="tarsel(1)"
for command in $commands; do see_also="$see_also, tarsel-$command(1)"; done
cat >"$out/wrappers/include" <<EOT
[SEE ALSO]
$see_also
.PP
The guides in /usr/share/doc/tarsel: README.md (every command), labview.md (the LabVIEW
programmer's guide) and api.md (the library's reference).
EOT

# help2man names each page after the program it runs: a wrapper per command.
page() {
    name=$1
    description=$2
    help2man --no-info --no-discard-stderr --section=1 --version-string="$version" \
        --name="$description" --include="$out/wrappers/include" \
        --output="$out/man1/$name.1" "$out/wrappers/$name"
    gzip -9n "$out/man1/$name.1"
}
cat >"$out/wrappers/tarsel" <<EOT
#!/bin/sh
exec "$tarsel" "\$@"
EOT
chmod +x "$out/wrappers/tarsel"
page tarsel "list, stream from and log Tarsel boards; look at the log files"
for command in $commands; do
    cat >"$out/wrappers/tarsel-$command" <<EOT
#!/bin/sh
exec "$tarsel" $command "\$@"
EOT
    chmod +x "$out/wrappers/tarsel-$command"
    page "tarsel-$command" "$(summary "$command" | sed 's/[;:].*//')"
done

{
    cat <<'EOT'
# bash completion for tarsel: its commands, and each command's options (made from the
# tool's --help when the package was built). Other words complete as file names.
_tarsel() {
    local cur=${COMP_WORDS[COMP_CWORD]} command="" i
    for ((i = 1; i < COMP_CWORD; i++)); do
        case ${COMP_WORDS[i]} in
            -*) ;;
            *) command=${COMP_WORDS[i]}; break ;;
        esac
    done
    local words
    case $command in
EOT
    printf '        "") words="%s%s" ;;\n' "$(options "")" "$(echo "$commands" | tr '\n' ' ' | sed 's/ $//')"
    for command in $commands; do
        printf '        %s) words="%s" ;;\n' "$command" "$(options "$command" | sed 's/ $//')"
    done
    cat <<'EOT'
        *) return ;;
    esac
    if [[ -z $command || $cur == -* ]]; then
        mapfile -t COMPREPLY < <(compgen -W "$words" -- "$cur")
    fi
}
complete -o default -F _tarsel tarsel
EOT
} >"$out/completions/tarsel"
