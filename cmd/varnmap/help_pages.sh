#!/bin/sh
# Writes the man page (man) or the bash completion (bash) of varnmap from the
# command's own help texts, so that neither can drift from the options the
# command takes:  help_pages.sh man|bash VARNMAP VERSION OUTPUT
set -eu
mode=$1
varnmap=$2
version=$3
output=$4

# The verbs of `varnmap help [VERB...]`: the first word of each line of its
# "Subcommands:" section.
verbs_of() {
    "$varnmap" help "$@" | awk '/^Subcommands:/ { on = 1; next } on && NF == 0 { on = 0 }
        on { print $1 }'
}

# Every verb path, one a line ("call", "throttle show", ...), help excluded.
verb_paths() {
    for v in $(verbs_of); do
        [ "$v" = help ] && continue
        subs=$(verbs_of "$v")
        echo "$v"
        for s in $subs; do echo "$v $s"; done
    done
}

# The options of a verb path: each word of the "Options:" lines that starts
# with '-', the names split at commas.
options_of() {
    # shellcheck disable=SC2086
    "$varnmap" help $1 | awk '/^Options:/ { on = 1; next } on && NF == 0 { on = 0 }
        on { n = split($1, names, ","); for (i = 1; i <= n; i++) if (names[i] ~ /^-/) print names[i] }'
}

# roff: a backslash doubled, and a line that starts with '.' or "'" kept
# from reading as a request.
roff() {
    sed -e 's/\\/\\e/g' -e "s/^\\([.']\\)/\\\\\\&\\1/"
}

man_page() {
    summary=$("$varnmap" help | head -n 1 | sed 's/^varnmap: //')
    cat <<EOF
.TH VARNMAP 1 "" "varnmap $version" "User Commands"
.SH NAME
varnmap \\- $summary
.SH SYNOPSIS
.B varnmap
[\\fB\\-\\-tailor\\fR \\fIFILE\\fR] [\\fB\\-\\-library\\fR \\fILIB\\fR]
\\fIVERB\\fR [\\fIOPTIONS\\fR] [\\fIARGUMENTS\\fR]
.br
.B varnmap help
[\\fIVERB\\fR]
.SH DESCRIPTION
varnmap loads libvarnmap.so as a mail server does and calls its list and
throttle routines, checks and queries lists, inspects and clears throttle
tables and simulates throttle parameters. This page is made from the
command's own help texts; the guides under docs/ of the source tree tell
more, with examples.
.SH OPTIONS
.nf
EOF
    "$varnmap" help | awk '/^Options:/ { on = 1; next } on && NF == 0 { on = 0 } on' | roff
    echo ".fi"
    echo ".SH VERBS"
    verb_paths | while read -r path; do
        echo ".SS \"varnmap $path\""
        echo ".nf"
        # shellcheck disable=SC2086
        "$varnmap" help $path | roff
        echo ".fi"
    done
    cat <<EOF
.SH EXIT STATUS
0 on success; 1 on any error (one line on standard error, starting with
"varnmap: "), and when a verb says so (query: no key found; check: a problem
found); throttle clear: 0 a slot freed, 1 none, 2 an error.
.SH ENVIRONMENT
VARN_TAILOR (the tailor file when \\-\\-tailor is not given),
ACCESSLIST_DEBUG, VARNMAP_DEBUG, RELAYED_IP, XDG_RUNTIME_DIR.
EOF
}

bash_completion() {
    top=$(options_of "")
    cat <<EOF
# bash completion for varnmap, made from its help texts.
_varnmap() {
    local cur=\${COMP_WORDS[COMP_CWORD]} i word path=""
    for ((i = 1; i < COMP_CWORD; i++)); do
        word=\${COMP_WORDS[i]}
        case \$word in
        --tailor|--library) ((i++)) ;;
        -*) ;;
        *) if [ -z "\$path" ]; then path=\$word; elif [ "\${path#* }" = "\$path" ]; then path="\$path \$word"; fi ;;
        esac
    done
    local words
    case \$path in
EOF
    printf '    "") words="%s%s" ;;\n' "$(verbs_of | tr '\n' ' ')" "$(echo "$top" | tr '\n' ' ')"
    # A verb with verbs of its own matches alone, so that its verbs' lines
    # (a path of two words) are reached.
    verb_paths | while read -r path; do
        subs=""
        case $path in *" "*) ;; *) subs=$(verbs_of "$path" | tr '\n' ' ') ;; esac
        pattern="\"$path\"|\"$path \"*"
        [ -n "$subs" ] && pattern="\"$path\""
        printf '    %s) words="%s%s" ;;\n' "$pattern" "$subs" "$(options_of "$path" | tr '\n' ' ')"
    done
    cat <<'EOF'
    *) words="" ;;
    esac
    COMPREPLY=($(compgen -W "$words" -- "$cur"))
    [ ${#COMPREPLY[@]} -eq 0 ] && COMPREPLY=($(compgen -f -- "$cur"))
    return 0
}
complete -F _varnmap varnmap
EOF
}

# Written whole or not at all: a failed run leaves no half page behind.
case $mode in
man) man_page > "$output.new" ;;
bash) bash_completion > "$output.new" ;;
*) echo "usage: help_pages.sh man|bash VARNMAP VERSION OUTPUT" >&2; exit 2 ;;
esac
mv "$output.new" "$output"
