#!/bin/sh
# varnmap policy with VARN_POLICY_SYSLOG: its lines reach syslog's socket.
# In a private user and mount namespace, /dev is a fresh tmpfs (the real
# null, zero and random devices bound into it) whose /dev/log is a datagram
# socket this test reads; so the real syslog(3) of the C library writes to
# it, as it writes to journald or rsyslog on a server.  The server answers
# one request on standard input, as Postfix's spawn service runs it, and
# the test checks each line's priority, tag, pid and text, and that no log
# file was written.
#
#   tests/policy_syslog.sh BINDIR     (exit 77: no user namespaces or python3)
set -u
bindir=$(cd "${1:?usage: policy_syslog.sh BINDIR}" && pwd)
command -v python3 >/dev/null 2>&1 || { echo "SKIPPED: no python3" >&2; exit 77; }
command -v unshare >/dev/null 2>&1 || { echo "SKIPPED: no unshare" >&2; exit 77; }
unshare -rm true 2>/dev/null || { echo "SKIPPED: no user namespaces" >&2; exit 77; }

dir=$(mktemp -d /tmp/varnmap-syslog.XXXXXX)
trap 'rm -rf "$dir"' EXIT
mkdir "$dir/dev"
printf '10.1.2.3\n' >"$dir/blocked.txt"
printf 'list client_address vnmap_is_in_list_of_ip %s/blocked.txt name=blocked -> REJECT listed\n' \
    "$dir" >"$dir/rules"
printf 'VARN_TMP=%s/\nVARN_EVENT_LOG=%s/event.log\nVARN_POLICY_SYSLOG=local3\nVARN_POLICY_SYSLOG_TAG=vm-test\n' \
    "$dir" "$dir" >"$dir/tailor"
printf 'request=smtpd_access_policy\nprotocol_state=RCPT\nclient_address=10.1.2.3\n\n' >"$dir/request"

cat >"$dir/reader.py" <<'PY'
import re, socket, subprocess, sys
bindir, d = sys.argv[1], sys.argv[2]
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind("/dev/log")
s.settimeout(30)
with open(d + "/request", "rb") as req:
    p = subprocess.run([bindir + "/varnmap", "--tailor", d + "/tailor", "policy", d + "/rules"],
                       stdin=req, capture_output=True, timeout=60)
if p.stdout != b"action=REJECT listed\n\n" or p.returncode != 0:
    sys.exit("answer %r, status %d, stderr %r" % (p.stdout, p.returncode, p.stderr))
lines = []
while not lines or "stopped after" not in lines[-1]:
    lines.append(s.recv(8192).decode())
# local3 is facility 19: info is <158>, warning <156>.
want = [r"<158>\w{3} [ \d]\d \d\d:\d\d:\d\d vm-test\[(\d+)\]: event<6>: policy: serving .* on standard input",
        r"<158>.* vm-test\[(\d+)\]: event<6>: policy: client=10\.1\.2\.3 .* rule=blocked action=REJECT listed",
        r"<158>.* vm-test\[(\d+)\]: event<6>: policy: stopped after 1 requests; .*"]
pids = set()
for pattern in want:
    got = [l for l in lines if re.fullmatch(pattern, l)]
    if not got:
        sys.exit("no line like %s in %r" % (pattern, lines))
    pids.add(re.fullmatch(pattern, got[0]).group(1))
if len(pids) != 1:
    sys.exit("lines of several processes: %r" % lines)
print("%d lines through syslog" % len(lines))
PY

unshare -rm sh -c '
    set -e
    mount --rbind /dev "$1/dev"
    mount -t tmpfs tmpfs /dev
    for n in null zero random urandom; do touch /dev/$n; mount --bind "$1/dev/$n" /dev/$n; done
    python3 "$1/reader.py" "$2" "$1"
' sh "$dir" "$bindir" || { echo "FAILED" >&2; exit 1; }
if [ -s "$dir/event.log" ]; then
    echo "FAILED: the event log file was written:" >&2
    cat "$dir/event.log" >&2
    exit 1
fi
exit 0
