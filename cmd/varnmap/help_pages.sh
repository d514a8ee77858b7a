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
tables and simulates throttle parameters; \\fBvarnmap policy\\fR answers
Postfix's SMTP access policy delegation from a rules file (see RULES FILE).
This page is made from the command's own help texts; the guides installed
under share/doc/varnmap (/usr/share/doc/varnmap from the package; docs/ of
the source tree) tell more, with examples in share/doc/varnmap/examples.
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
    rules_section
    cat <<EOF
.SH SIGNALS
Of \\fBvarnmap policy\\fR, spawned or standing:
.TP
.B SIGHUP
opens the log files again by their names (after a rotation), then re-reads
and checks the rules file and the list files it names, all or nothing: a bad
file is logged and the rules in use stay; the lists follow their files
within \\-\\-list\\-reload (systemctl reload varnmap\\-policy sends it).
.TP
.BR SIGTERM ", " SIGINT
stop: the connections queued on the socket are taken, every throttle hold
is cut short (answered the rule's action), the requests that have arrived
whole are answered within \\-\\-drain\\-timeout, then the command exits 0.
.SH EXIT STATUS
0 on success; 1 on any error (one line on standard error, starting with
"varnmap: "), and when a verb says so (query: no key found; check: a problem
found); throttle clear: 0 a slot freed, 1 none, 2 an error.
policy: 0 after a stop by signal or when the client ended the conversation
on standard input, and for \\-\\-check and \\-\\-test that succeed; 1 when
the server cannot start (a bad rules file, a routine missing from the
library, an address in use, a socket from systemd it cannot serve) or
\\-\\-check finds a fault.
.SH ENVIRONMENT
VARN_TAILOR (the tailor file when \\-\\-tailor is not given),
ACCESSLIST_DEBUG, VARNMAP_DEBUG, RELAYED_IP, XDG_RUNTIME_DIR.
For \\fBvarnmap policy\\fR under systemd: LISTEN_PID and LISTEN_FDS (a
listening socket passed as descriptor 3, served instead of \\-\\-listen)
and NOTIFY_SOCKET (where READY=1 is sent once it accepts connections).
.SH FILES
.TP
.I /etc/varnmap/tailor
the tailor of the packaged service (NAME=VALUE lines; varnmap config shows
what is in force).
.TP
.I /etc/varnmap/policy.rules
the packaged service's rules file, empty at first (every answer DUNNO).
.TP
.I /etc/varnmap/lists/
the list files, VARN_TABLE of the packaged tailor.
.TP
.I /var/lib/varnmap/
VARN_TMP of the packaged tailor: the shared throttle tables
(.throttle.C.map and .throttle.C.keys for context C), owned by the user
varnmap.
.TP
.I /dev/shm/sem..C.throttle, /dev/shm/.C.throttle.holder
the table semaphore of context C and its holder record: named for the
whole machine, whatever VARN_TMP says, so every process that shares a
context must run as one user.
.TP
.I /var/log/varnmap/event.log, warning.log, trace.log
the packaged service's logs.
.TP
.I /usr/lib/systemd/system/varnmap\\-policy.service, varnmap\\-policy.socket
the standing server on unix:/var/spool/postfix/private/varnpolicy, and its
socket activation.
.TP
.I /usr/share/doc/varnmap/
the guides (policy.md for Postfix) and the examples.
.SH SEE ALSO
.BR postconf (5),
.BR access (5),
.BR systemctl (1),
.BR systemd.socket (5)
EOF
}

# The syntax of the rules file of varnmap policy.
rules_section() {
    cat <<'EOF'
.SH RULES FILE
One rule a line, asked in order for every request of \fBvarnmap policy\fR;
the first rule that hits answers its action, and when none does the answer
is DUNNO. Lines that are empty, blank or whose first word starts with # are
comments. The file is a regular file of at most 1 MiB.
.PP
.nf
list     ATTRIBUTE ROUTINE LIST       [OPTION...] \-> ACTION
throttle ATTRIBUTE ROUTINE PARAMETERS [OPTION...] [\-> ACTION]
.fi
.TP
.I ATTRIBUTE
a request attribute: client_address, client_name, reverse_client_name,
sender, recipient, helo_name, sasl_username, ... An attribute that is
missing or empty does not apply.
.TP
.B list
ROUTINE is vnmap_is_in_list (exact), vnmap_is_in_cilist (case ignored) or
vnmap_is_in_list_of_ip (an address, a dotted prefix or a subnet); LIST is
the list file as the callouts take it (VARN_TABLE:blocked.txt, or a path).
The rule hits when the list holds the value; the action is required.
.TP
.B throttle
ROUTINE is vnthrottle (the machine's shared table), vnthrottle_private
(this process's own) or their _debug forms; PARAMETERS are LETTER=INTEGER
joined by ';' (P=7;S=360;B=100;R=100;C=7), at most 190 bytes. A rejection
hits and answers the action, by default DEFER_IF_PERMIT 4.7.1 Too many
connections, try again later; a hold delays the answer and goes on with
the next rule; an acceptance goes on at once.
.TP
.BI state= STATE[,STATE...]
the protocol_states at which the rule is asked (CONNECT, EHLO, HELO, MAIL,
RCPT, DATA, END\-OF\-MESSAGE, VRFY, ETRN, or any); default RCPT. At RCPT a
throttle counts recipients; at MAIL, messages.
.TP
.BI name= NAME
the rule's name in the logs; default lineN.
.TP
.BI sep= C
(list rules) the argument separator, one punctuation character; default |.
.TP
.BI prefix6= N
(throttle rules) an IPv6 client counted under its /N prefix (1 to 128).
.TP
.BI mode= MODE
enforce (the default) or shadow: a shadow rule is asked (its throttle
counts), logs "would ACTION" and the next rule goes on as if it had missed.
A WARN action logs its warning and the next rules are asked as well.
.TP
.I ACTION
a Postfix access(5) action, the rest of the line after \->: OK, REJECT,
DEFER, DEFER_IF_REJECT, DEFER_IF_PERMIT, DUNNO, HOLD, DISCARD, FILTER,
REDIRECT, PREPEND, WARN, INFO, BCC, a 4NN or 5NN code.
.PP
Example:
.PP
.nf
list client_address vnmap_is_in_list_of_ip VARN_TABLE:blocked.txt name=blocked \-> REJECT 5.7.1 Access denied
throttle client_address vnthrottle P=7;B=100;C=7 name=rate
.fi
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
