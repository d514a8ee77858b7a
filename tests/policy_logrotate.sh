#!/bin/sh
# The shipped logrotate snippet (packaging/logrotate/varnmap): logrotate -d
# reads it without an error; then a copy pointed at a temporary directory,
# whose postrotate sends SIGHUP to a standing `varnmap policy` started here
# instead of asking systemd, rotates the server's event log for real: the
# lines before the rotation stay in the renamed file, and the server's
# reload line goes to a new file of the old name.
#
#   tests/policy_logrotate.sh BINDIR SNIPPET     (exit 77: no logrotate)
set -u
bindir=${1:?usage: policy_logrotate.sh BINDIR SNIPPET}
snippet=${2:?usage: policy_logrotate.sh BINDIR SNIPPET}
command -v logrotate >/dev/null 2>&1 || { echo "SKIPPED: no logrotate" >&2; exit 77; }

dir=$(mktemp -d /tmp/varnmap-logrotate.XXXXXX)
pid=
cleanup() {
    [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
    rm -rf "$dir"
}
trap cleanup EXIT
fail() {
    echo "FAILED: $*" >&2
    for f in "$dir"/*.log*; do [ -f "$f" ] && { echo "--- $f" >&2; cat "$f" >&2; }; done
    exit 1
}
# Waits up to 30 s for FILE to hold a line with TEXT.
wait_line() {
    i=0
    while ! grep -q "$2" "$1" 2>/dev/null; do
        i=$((i + 1))
        [ $i -gt 300 ] && fail "no line '$2' in $1"
        sleep 0.1
    done
}

# The snippet as shipped.
out=$(logrotate -d -s "$dir/state.d" "$snippet" 2>&1) || fail "logrotate -d: $out"
echo "$out" | grep -qi "error" && fail "logrotate -d: $out"

# A standing server whose event log lives in the directory.
mkdir "$dir/log"
printf 'VARN_TMP=%s/\nVARN_EVENT_LOG=%s/log/event.log\n' "$dir" "$dir" >"$dir/tailor"
: >"$dir/rules"
"$bindir/varnmap" --tailor "$dir/tailor" policy "$dir/rules" --listen "unix:$dir/policy.sock" \
    2>"$dir/stderr" &
pid=$!
wait_line "$dir/log/event.log" "policy: serving"

# The copy: the directory instead of /var/log/varnmap, SIGHUP to the pid.
sed -e "s|/var/log/varnmap|$dir/log|" \
    -e "/^ *postrotate/,/^ *endscript/{/postrotate/!{/endscript/!d}}" \
    -e "s|^\( *\)postrotate|&\n\1    kill -HUP $pid|" "$snippet" >"$dir/snippet"
grep -q "kill -HUP $pid" "$dir/snippet" || fail "the copy has no postrotate: $(cat "$dir/snippet")"
logrotate -f -s "$dir/state" "$dir/snippet" 2>"$dir/logrotate.err" || fail "logrotate: $(cat "$dir/logrotate.err")"

[ -f "$dir/log/event.log.1" ] || fail "event.log was not renamed to event.log.1"
grep -q "policy: serving" "$dir/log/event.log.1" || fail "the renamed file lost its lines"
wait_line "$dir/log/event.log" "policy: reloaded"
grep -q "policy: serving" "$dir/log/event.log" && fail "the new file holds a line from before"
kill "$pid"
wait "$pid" || fail "the server stopped with status $?"
pid=
wait_line "$dir/log/event.log" "policy: stopped after"
grep -q "policy: stopped after" "$dir/log/event.log.1" && fail "a line went to the renamed file"
echo "logrotate renamed the log and the server followed"
exit 0
