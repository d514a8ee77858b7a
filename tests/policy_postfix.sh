#!/bin/bash
# `varnmap policy` run by a real Postfix: a private Postfix instance made in
# a temporary directory (loopback only, a spare port, mail discarded, never
# relayed) asks `varnmap policy`, started by its spawn service, about every
# recipient; swaks presents client addresses through XCLIENT, and the SMTP
# replies are compared with the rules.
#
#   tests/policy_postfix.sh BINDIR          the end-to-end test (exit 77: skipped)
#   tests/policy_postfix.sh BINDIR --load [MESSAGES [SESSIONS]]
#                                           smtp-source through the policy
#                                           server, with and without it, and
#                                           the figures of docs/policy.md
#
# BINDIR holds the built varnmap and libvarnmap.so.  Runs as root (Postfix's
# spawn service needs it to start the policy command as `nobody`); installs
# Debian's postfix, swaks and smtp-source when missing and apt-get is there.
# Everything it makes is removed at the end: the instance is stopped, the
# temporary directory, the throttle table's semaphore and holder record are
# removed, and the default main.cf is given back as it was.
set -u

bindir=$(cd "${1:?usage: policy_postfix.sh BINDIR [--load [MESSAGES [SESSIONS]]]}" && pwd)
mode=${2:-test}
messages=${3:-2000}
sessions=${4:-20}
# A context of this run's own: its semaphore is named for the whole machine,
# and another run of the suite may be going on beside this one.
context=$((70000000 + $$ % 1000000 * 2))
[ "$mode" = --load ] && context=$((context + 1))
# The semaphore's name is cut to 13 characters; the holder record's is not.
sem_name=/.$context.throttle
sem_file=/dev/shm/sem.${sem_name:1:12}
spawn_user=nobody

skip() {
    echo "SKIPPED: $*" >&2
    exit 77
}
fail() {
    echo "FAILED: $*" >&2
    failed=1
}

# ---- the tools ----
[ "$(id -u)" -eq 0 ] || skip "a private Postfix instance needs root here (spawn runs the policy command as $spawn_user)"
PATH=/usr/sbin:/usr/bin:/sbin:/bin:$PATH
if ! command -v postfix >/dev/null || ! command -v swaks >/dev/null || ! command -v smtp-source >/dev/null; then
    if command -v apt-get >/dev/null; then
        echo "postfix postfix/main_mailer_type select No configuration" | debconf-set-selections
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq postfix swaks >&2 ||
            skip "postfix and swaks cannot be installed"
    fi
fi
command -v postfix >/dev/null || skip "Debian's postfix is not installed"
command -v swaks >/dev/null || skip "swaks is not installed"
id "$spawn_user" >/dev/null 2>&1 || skip "no user $spawn_user to run the policy command"

# Runs on one machine take turns (several checkouts may test at once): they
# edit the default main.cf and share the throttle table's semaphore name.
# The lock is on the directory itself, so it leaves nothing behind.
exec 8</etc/postfix || skip "no /etc/postfix"
flock -w 150 8 || skip "another run of this test held the machine's Postfix lock for 150 s"

# ---- the temporary directory ----
top=$(mktemp -d /tmp/varnmap-postfix.XXXXXX) || skip "cannot make a temporary directory"
failed=0
server="" # a standing policy server to stop at the end
main_cf=/etc/postfix/main.cf
main_cf_added=""

stop_instance() {
    [ -f "$top/etc/main.cf" ] || return 0
    pid=$(cat "$top/spool/pid/master.pid" 2>/dev/null | tr -d ' ')
    postfix -c "$top/etc" stop >/dev/null 2>&1
    # The master ends its children before it exits itself.
    for _ in $(seq 1 100); do
        [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    # The spawned commands end once smtpd closes their conversations.
    for _ in $(seq 1 100); do
        pgrep -f "^$top/varn/bin/varnmap --tailor $top/varn/tailor policy $top/varn/rules\$" >/dev/null || break
        sleep 0.1
    done
}

cleanup() {
    if [ -n "$server" ]; then
        kill -TERM "$server" 2>/dev/null
        wait "$server" 2>/dev/null
    fi
    stop_instance
    if [ -n "$main_cf_added" ]; then
        (
            flock 9
            old=$(postconf -c /etc/postfix -h alternate_config_directories 2>/dev/null)
            new=$(printf '%s\n' "$old" | tr ', ' '\n\n' | grep -v -x -F "$top/etc" | grep -v '^$' | paste -s -d, -)
            if [ "$main_cf_added" = unset ] && [ -z "$new" ]; then
                postconf -c /etc/postfix -X alternate_config_directories
            else
                postconf -c /etc/postfix -e "alternate_config_directories = $new"
            fi
        ) 9>>"$main_cf"
    fi
    rm -f "$sem_file" "/dev/shm/.$context.throttle.holder"
    # A daemon of the instance may still be closing its files.
    for _ in 1 2 3 4 5; do
        rm -rf "$top" 2>/dev/null && break
        sleep 0.5
    done
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

# Postfix accepts a configuration directory other than /etc/postfix from
# users other than root only when the default main.cf lists it; list it, so
# that the instance's own tools (postqueue, postsuper) work too.  No default
# main.cf (a "No configuration" install) is left as it is.
if [ -f "$main_cf" ]; then
    exec 9>>"$main_cf"
    flock 9
    old=$(postconf -c /etc/postfix -h alternate_config_directories 2>/dev/null)
    if ! printf '%s\n' "$old" | tr ', ' '\n\n' | grep -q -x -F "$top/etc"; then
        main_cf_added=set
        [ -z "$(postconf -c /etc/postfix -n alternate_config_directories 2>/dev/null)" ] && main_cf_added=unset
        postconf -c /etc/postfix -e "alternate_config_directories = ${old:+$old, }$top/etc"
    fi
    exec 9>&-
fi

# What the spawned command reads and writes belongs to its user.
chmod 755 "$top"
mkdir -p "$top/etc" "$top/spool" "$top/data" "$top/varn/bin" "$top/varn/lists" "$top/varn/tmp" "$top/varn/log"
chown postfix "$top/data"
chown "$spawn_user" "$top/varn/tmp" "$top/varn/log"
chmod 700 "$top/varn/tmp"
cp "$bindir/varnmap" "$bindir/libvarnmap.so" "$top/varn/bin/"
chmod 755 "$top/varn/bin/varnmap"
chmod 644 "$top/varn/bin/libvarnmap.so"
as_spawn_user() { setpriv --reuid="$spawn_user" --regid="$(id -g "$spawn_user")" --clear-groups "$@"; }
as_spawn_user "$top/varn/bin/varnmap" --version >/dev/null 2>&1 ||
    skip "$spawn_user cannot run a command copied to $top (a noexec /tmp?)"

cat >"$top/varn/tailor" <<EOF
VARN_TABLE=$top/varn/lists/
VARN_TMP=$top/varn/tmp/
VARN_EVENT_LOG=$top/varn/log/event.log
VARN_WARNING_LOG=$top/varn/log/warning.log
VARN_TRACE_LOG=$top/varn/log/trace.log
EOF
printf '192.0.2.66\n198.51.100\n' >"$top/varn/lists/blocked.txt"
printf 'Spammer@Example.COM\n' >"$top/varn/lists/senders.txt"
# B=2 with P=12 (a sample of 4096 s): the rate of a sample is hits * 3600 /
# 4096, above 2 from the third connection on.
cat >"$top/varn/rules" <<EOF
# clients and senders listed here get the action after ->
list     client_address vnmap_is_in_list_of_ip VARN_TABLE:blocked.txt name=blocked -> REJECT 5.7.1 Client listed here
list     sender         vnmap_is_in_cilist     VARN_TABLE:senders.txt name=senders -> DEFER_IF_PERMIT 4.7.1 Sender on hold
throttle client_address vnthrottle             P=12;B=2;C=$context          name=rate
EOF
[ "$mode" = --load ] && cat >"$top/varn/rules" <<EOF
list     client_address vnmap_is_in_list_of_ip VARN_TABLE:blocked.txt name=blocked -> REJECT 5.7.1 Client listed here
list     sender         vnmap_is_in_cilist     VARN_TABLE:senders.txt name=senders -> DEFER_IF_PERMIT 4.7.1 Sender on hold
throttle client_address vnthrottle             P=7;S=1000000;R=1000000;C=$context name=rate
EOF
chmod -R a+rX "$top/varn/lists" "$top/varn/rules" "$top/varn/tailor"

# Checked as the user that runs it, which also makes its log files.
as_spawn_user "$top/varn/bin/varnmap" --tailor "$top/varn/tailor" policy --check "$top/varn/rules" >&2 ||
    { fail "the rules do not check"; exit 1; }

# ---- the instance ----
write_config() { # PORT POLICY-ENDPOINT
    cat >"$top/etc/main.cf" <<EOF
compatibility_level = 3.6
queue_directory = $top/spool
data_directory = $top/data
mail_owner = postfix
setgid_group = postdrop
inet_interfaces = loopback-only
inet_protocols = ipv4
myhostname = mx.example.test
mydestination = example.test
mynetworks = 127.0.0.0/8
relay_domains =
relayhost =
local_transport = discard:
default_transport = discard:
relay_transport = discard:
virtual_transport = discard:
local_recipient_maps =
alias_maps =
alias_database =
biff = no
smtpd_authorized_xclient_hosts = 127.0.0.0/8
smtpd_relay_restrictions = reject_unauth_destination, check_policy_service $2
policy_time_limit = 3600
maillog_file = $top/maillog
maillog_file_prefixes = $top
EOF
    cat >"$top/etc/master.cf" <<EOF
127.0.0.1:$1 inet n - n - - smtpd
policy    unix  -       n       n       -       0       spawn
  user=$spawn_user argv=$top/varn/bin/varnmap --tailor $top/varn/tailor policy $top/varn/rules
cleanup   unix  n       -       n       -       0       cleanup
qmgr      unix  n       -       n       300     1       qmgr
rewrite   unix  -       -       n       -       -       trivial-rewrite
bounce    unix  -       -       n       -       0       bounce
defer     unix  -       -       n       -       0       bounce
trace     unix  -       -       n       -       0       bounce
verify    unix  -       -       n       -       1       verify
error     unix  -       -       n       -       -       error
retry     unix  -       -       n       -       -       error
discard   unix  -       -       n       -       -       discard
anvil     unix  -       -       n       -       1       anvil
scache    unix  -       -       n       -       1       scache
proxymap  unix  -       -       n       -       -       proxymap
postlog   unix-dgram n  -       n       -       1       postlogd
EOF
}

port_free() { ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

smtp_up() { # PORT: the instance's greeting is there
    for _ in $(seq 1 100); do
        greeting=$( (exec 3<>"/dev/tcp/127.0.0.1/$1" && read -r -t 5 line <&3 && echo "$line") 2>/dev/null)
        case "$greeting" in 220*) return 0 ;; esac
        sleep 0.1
    done
    return 1
}

start_instance() { # POLICY-ENDPOINT
    for _ in 1 2 3 4 5; do
        port=$((20000 + RANDOM % 40000))
        port_free "$port" || continue
        write_config "$port" "$1"
        if postfix -c "$top/etc" start >"$top/start.log" 2>&1 && smtp_up "$port"; then
            return 0
        fi
        postfix -c "$top/etc" stop >/dev/null 2>&1
    done
    cat "$top/start.log" "$top/maillog" >&2 2>/dev/null
    skip "the private Postfix instance cannot be started"
}

start_instance unix:private/policy
echo "private Postfix instance on 127.0.0.1:$port, configuration $top/etc" >&2

# ---- the end-to-end test ----
rcpt_reply() { # CLIENT SENDER: the reply line to RCPT TO
    swaks --server "127.0.0.1:$port" --xclient-addr "$1" --from "$2" --to user@example.test \
        --quit-after RCPT --timeout 60 2>&1 |
        awk '/^ *-> RCPT TO/ { rcpt = 1; next } rcpt && /^<[-*]* *[245][0-9][0-9] / { sub(/^<[-*]* */, ""); print; exit }'
}

expect_rcpt() { # LABEL CLIENT SENDER WANTED
    got=$(rcpt_reply "$2" "$3")
    case "$got" in
    $4) echo "ok: $1: $got" >&2 ;;
    *) fail "$1: RCPT TO answered '$got', wanted '$4'" ;;
    esac
}

run_test() {
    # The throttle's sample must not turn over while its client connects
    # (the test takes a few seconds; this waits only in the last 15 of 4096).
    while [ $(( $(date +%s) % 4096 )) -gt 4080 ]; do sleep 1; done
    expect_rcpt "listed client" 192.0.2.66 a@example.org \
        "554 5.7.1 <user@example.test>: Recipient address rejected: Client listed here"
    expect_rcpt "client of a listed network" 198.51.100.9 a@example.org \
        "554 5.7.1 <user@example.test>: Recipient address rejected: Client listed here"
    expect_rcpt "sender on a case-insensitive list" 192.0.2.10 spammer@EXAMPLE.com \
        "450 4.7.1 <user@example.test>: Recipient address rejected: Sender on hold"
    expect_rcpt "unlisted client" 192.0.2.20 a@example.org "250 2.1.5 Ok"
    expect_rcpt "throttled client, first connection" 192.0.2.30 a@example.org "250 2.1.5 Ok"
    expect_rcpt "throttled client, second connection" 192.0.2.30 a@example.org "250 2.1.5 Ok"
    expect_rcpt "throttled client, first connection over the limit" 192.0.2.30 a@example.org \
        "450 4.7.1 <user@example.test>: Recipient address rejected: Too many connections, try again later"
    expect_rcpt "throttled client, next connection" 192.0.2.30 a@example.org \
        "450 4.7.1 <user@example.test>: Recipient address rejected: Too many connections, try again later"
    # A whole message from an unlisted client is accepted (and discarded).
    if ! swaks --server "127.0.0.1:$port" --xclient-addr 192.0.2.21 --from a@example.org \
        --to user@example.test --timeout 60 >"$top/swaks.log" 2>&1; then
        fail "a whole message was not accepted: $(tail -3 "$top/swaks.log")"
    fi
    # The decision log, written by the spawned command.
    want="policy: client=192.0.2.66 sender=<a@example.org> recipient=<user@example.test> state=RCPT rule=blocked action=REJECT 5.7.1 Client listed here"
    for _ in $(seq 1 50); do
        grep -q -F "$want" "$top/varn/log/event.log" 2>/dev/null && break
        sleep 0.1
    done
    grep -q -F "$want" "$top/varn/log/event.log" 2>/dev/null ||
        fail "no decision line in the event log: $want"
    # Stopping the instance ends the policy command's conversation: it must
    # end cleanly, and Postfix must have had nothing to warn about.
    stop_instance
    grep -q 'policy: stopped after [0-9]* requests' "$top/varn/log/event.log" ||
        fail "the policy command did not log its end"
    if grep -q -E 'warning: .*(policy|spawn|varnmap)' "$top/maillog"; then
        fail "Postfix warned: $(grep -E 'warning: .*(policy|spawn|varnmap)' "$top/maillog" | head -3)"
    fi
    run_standing_test
}

# A list replaced by rename is followed by the standing server within its
# --list-reload of 1 s: the next mail gets the new answer, with neither
# Postfix nor the server restarted.
expect_list_followed() {
    lists="$top/varn/lists"
    printf '192.0.2.66\n198.51.100\n192.0.2.22\n' >"$lists/blocked.txt.new"
    chmod a+r "$lists/blocked.txt.new"
    mv "$lists/blocked.txt.new" "$lists/blocked.txt"
    want="554 5.7.1 <user@example.test>: Recipient address rejected: Client listed here"
    got=""
    for _ in $(seq 1 40); do
        got=$(rcpt_reply 192.0.2.22 a@example.org)
        [ "$got" = "$want" ] && break
        sleep 0.25
    done
    if [ "$got" = "$want" ]; then
        echo "ok: standing server, client added to the list by rename: $got" >&2
    else
        fail "standing server, client added to the list by rename: RCPT TO answered '$got', wanted '$want'"
    fi
    grep -q -F "accesslist: reloaded list $lists/blocked.txt: 3 entries from " "$top/varn/log/event.log" ||
        fail "no reload line for the edited list in the event log"
}

# The standing server, started as root as a service is, binds its socket in
# the instance's private directory (which only root and postfix may enter),
# opens its logs, then runs as the spawned commands' user (--user): it
# answers the same and shares the throttle table with them.
run_standing_test() {
    sock="$top/spool/private/varnpolicy"
    # The command itself, not a function: $! must be the server's own process.
    "$top/varn/bin/varnmap" --tailor "$top/varn/tailor" policy --user "$spawn_user" \
        --listen "unix:$sock" --list-reload 1 "$top/varn/rules" 2>>"$top/server.err" &
    server=$!
    for _ in $(seq 1 100); do [ -S "$sock" ] && break; sleep 0.1; done
    [ -S "$sock" ] || { fail "the standing server did not start: $(cat "$top/server.err")"; return; }
    for _ in $(seq 1 100); do
        [ "$(ps -o user= -p "$server" 2>/dev/null | tr -d ' ')" = "$spawn_user" ] && break
        sleep 0.1
    done
    [ "$(ps -o user= -p "$server" | tr -d ' ')" = "$spawn_user" ] ||
        fail "the standing server does not run as $spawn_user"
    restart_with unix:private/varnpolicy
    expect_rcpt "standing server, listed client" 192.0.2.66 a@example.org \
        "554 5.7.1 <user@example.test>: Recipient address rejected: Client listed here"
    expect_rcpt "standing server, unlisted client" 192.0.2.22 a@example.org "250 2.1.5 Ok"
    expect_list_followed
    expect_rcpt "standing server, the client the spawned commands counted over its limit" \
        192.0.2.30 a@example.org \
        "450 4.7.1 <user@example.test>: Recipient address rejected: Too many connections, try again later"
    stop_instance
    kill -TERM "$server"
    wait "$server"
    status=$?
    server=""
    [ "$status" -eq 0 ] || fail "the standing server exited with status $status: $(cat "$top/server.err")"
    # Running as $spawn_user it cannot take its socket out of private/; the
    # next start takes it for a stale one.
    rm -f "$sock"
    grep -q -F "policy: serving $top/varn/rules (3 rules) on unix:$sock" "$top/varn/log/event.log" ||
        fail "no start line of the standing server"
    for f in "$top"/varn/log/* "$top"/varn/tmp/.throttle.*; do
        [ "$(stat -c %U "$f")" = "$spawn_user" ] || fail "$f belongs to $(stat -c %U "$f"), not $spawn_user"
    done
    if grep -q -E 'unusable|failed - errno' "$top/varn/log/event.log"; then
        fail "the standing server could not use the table: $(grep -E 'unusable|failed - errno' "$top/varn/log/event.log" | head -2)"
    fi
    run_prefix_test
    run_hold_test
}

# IPv6 clients: an address list refuses the clients of its /48 in any
# spelling and lets others through.  Then a client counted by its /64
# (prefix6=64): a second address of the same /64 is the same client's
# second connection of the sample, over B=1 (one connection a sample of
# 4096 s), and is deferred; an address of another /64 is another client.  Postfix takes an IPv6 XCLIENT address
# only with IPv6 among its protocols, which this phase alone turns on.
run_prefix_test() {
    [ -e /proc/net/if_inet6 ] || { echo "skipped: IPv6 clients (no IPv6 on this machine)" >&2; return; }
    printf '# networks refused\n2001:db8:bad::/48\n' >"$top/varn/lists/blocked6.txt"
    chmod a+r "$top/varn/lists/blocked6.txt"
    cat >"$top/varn/rules" <<EOF
list     client_address vnmap_is_in_list_of_ip VARN_TABLE:blocked6.txt name=blocked6 -> REJECT 5.7.1 Client listed here
throttle client_address vnthrottle P=12;B=1;C=$context prefix6=64 name=rate6
EOF
    postconf -c "$top/etc" -e "inet_protocols = ipv4, ipv6"
    restart_with unix:private/policy
    while [ $(( $(date +%s) % 4096 )) -gt 4080 ]; do sleep 1; done
    expect_rcpt "IPv6 client in a listed /48" IPV6:2001:db8:bad:7::1 a@example.org \
        "554 5.7.1 <user@example.test>: Recipient address rejected: Client listed here"
    expect_rcpt "IPv6 client in a listed /48, another spelling" IPV6:2001:DB8:BAD:0:0:0:0:9 \
        a@example.org \
        "554 5.7.1 <user@example.test>: Recipient address rejected: Client listed here"
    expect_rcpt "IPv6 client outside the listed /48" IPV6:2001:db8:bae::1 a@example.org \
        "250 2.1.5 Ok"
    expect_rcpt "IPv6 client, first address of its /64" IPV6:2001:db8:1:2::5 a@example.org \
        "250 2.1.5 Ok"
    expect_rcpt "IPv6 client, second address of the same /64" IPV6:2001:DB8:1:2:aaaa::6 \
        a@example.org \
        "450 4.7.1 <user@example.test>: Recipient address rejected: Too many connections, try again later"
    expect_rcpt "IPv6 client of another /64" IPV6:2001:db8:1:3::5 a@example.org "250 2.1.5 Ok"
    postconf -c "$top/etc" -e "inet_protocols = ipv4"
}

# Postfix gives up on a request held past smtpd_policy_service_timeout and
# answers 451.  It closes the timed-out policy connection when it next uses
# the client (its retry, here) or when it stops: a spawned command must then
# end its hold, and itself, at once instead of sleeping out the 100 s hold
# (or --max-hold, 60 s).  Runs last: Postfix warns of the time-outs.
run_hold_test() {
    echo "throttle client_address vnthrottle P=0;S=0;R=36;C=$context name=hold" >"$top/varn/rules"
    postconf -c "$top/etc" -e "smtpd_policy_service_timeout = 3s"
    restart_with unix:private/policy
    expect_rcpt "hold test, first connection" 192.0.2.40 a@example.org "250 2.1.5 Ok"
    # The next second is a new sample, in which this client is held 100 s.
    began=$(date +%s)
    while [ "$(date +%s)" -eq "$began" ]; do sleep 0.05; done
    expect_rcpt "held past Postfix's time-out" 192.0.2.40 a@example.org "451 4.3.5 *"
    cut="policy: rule hold: hold cut after [0-9]* s: the client has gone"
    grep -q "$cut" "$top/varn/log/event.log" 2>/dev/null ||
        fail "the first attempt's hold did not end when Postfix closed its connection for the retry"
    stop_instance
    pgrep -f "^$top/varn/bin/varnmap --tailor $top/varn/tailor policy $top/varn/rules\$" >/dev/null &&
        fail "a spawned command still holds 10 s after Postfix closed its connections"
    [ "$(grep -c "$cut" "$top/varn/log/event.log")" -eq 2 ] ||
        fail "not both attempts' holds ended with their connections"
}

# ---- the load figure ----
# The machine may be busy with other work, so each way is run `rounds`
# times, interleaved, and the shortest run of each counts.
rounds=3

policy_figures() { # LABEL WALL: requests and CPU from the policy processes' end lines
    sed -n 's/.*policy: stopped after \([0-9]*\) requests; CPU \([0-9.]*\) s.*answering took \([0-9.]*\) us.*/\1 \2 \3/p' \
        "$top/varn/log/event.log.$1" | awk -v label="$2" -v wall="$3" -v base="$without" -v s="$sessions" -v r="$rounds" '
        { n += $1; c += $2; a += $1 * $3; p++ }
        END {
            if (n == 0) { print label ": no request answered"; exit }
            printf "%s: %d requests in %d rounds by %d processes; fastest smtp-source run %.2f s (%.2f s without the check)\n", label, n, r, p, wall, base
            printf "  policy CPU %.1f us a request (process start-up and list loading included)\n", c * 1e6 / n
            printf "  answer computed in %.1f us a request (request read to answer ready)\n", a / n
            printf "  Postfix waited %.0f us a request more than without the check ((wall - without) x %d sessions / %d requests)\n", (wall - base) * 1e6 * s * r / n, s, n / r
        }'
}

time_source() { # the wall seconds smtp-source takes for the whole load
    local began ended
    began=$(date +%s.%N)
    smtp-source -c -s "$sessions" -m "$messages" -f sender@example.org -t user@example.test \
        "127.0.0.1:$port" >/dev/null
    ended=$(date +%s.%N)
    echo "$began $ended" | awk '{ printf "%.3f\n", $2 - $1 }'
}

min_of() { awk -v a="$1" -v b="$2" 'BEGIN { print (a == "" || b < a) ? b : a }'; }

restart_with() { # POLICY-ENDPOINT, or "" for no policy check
    stop_instance
    if [ -n "$1" ]; then
        sed -i "s|^smtpd_relay_restrictions = .*|smtpd_relay_restrictions = reject_unauth_destination, check_policy_service $1|" "$top/etc/main.cf"
    else
        sed -i 's|^smtpd_relay_restrictions = .*|smtpd_relay_restrictions = reject_unauth_destination|' "$top/etc/main.cf"
    fi
    postfix -c "$top/etc" start >/dev/null 2>&1 && smtp_up "$port" || skip "the instance did not restart"
}

keep_log() { # NAME: moves the event log's lines so far to event.log.NAME
    cat "$top/varn/log/event.log" >>"$top/varn/log/event.log.$1" 2>/dev/null
    : >"$top/varn/log/event.log"
}

run_load() {
    command -v smtp-source >/dev/null || skip "smtp-source is not installed"
    echo "machine: $(nproc) CPUs, $(uname -sr); $messages messages over $sessions sessions, one recipient each"
    without="" spawned="" standing=""
    sock="$top/spool/private/varnpolicy"
    restart_with ""
    time_source >/dev/null # warm-up
    for _ in $(seq 1 "$rounds"); do
        restart_with ""
        without=$(min_of "$without" "$(time_source)")
        restart_with unix:private/policy
        spawned=$(min_of "$spawned" "$(time_source)")
        stop_instance
        keep_log spawned
        # The standing server, on a socket in the instance's private directory,
        # as the spawned commands' user.
        rm -f "$sock"
        "$top/varn/bin/varnmap" --tailor "$top/varn/tailor" policy --user "$spawn_user" \
            --listen "unix:$sock" "$top/varn/rules" &
        server=$!
        for _ in $(seq 1 100); do [ -S "$sock" ] && break; sleep 0.1; done
        restart_with unix:private/varnpolicy
        standing=$(min_of "$standing" "$(time_source)")
        stop_instance
        kill -TERM "$server"
        wait "$server"
        keep_log standing
    done
    policy_figures spawned "spawned (one process per smtpd)" "$spawned"
    policy_figures standing "standing server (--listen)" "$standing"
}

if [ "$mode" = --load ]; then
    run_load
else
    run_test
    [ "$failed" -eq 0 ] || { echo "--- maillog" >&2; tail -30 "$top/maillog" >&2; echo "--- event log" >&2; cat "$top/varn/log/event.log" >&2; }
fi
[ "$failed" -eq 0 ]
