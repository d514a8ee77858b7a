#!/bin/sh
# Builds the include probes of include_probe.cmake and holds each to what it
# expects: "refused" fails to compile because the header is not found (gcc:
# "NAME: No such file", clang: "'NAME' file not found"), "upward" fails on
# the layer guard at the top of the header, "ok" compiles.
#   include_probe.sh CMAKE BUILD_DIR {ok|refused|upward}:TARGET:HEADER...
set -eu
cmake=$1
build=$2
shift 2
log=$(mktemp /tmp/varnmap-probe.XXXXXX)
trap 'rm -f "$log"' EXIT
fail() { echo "include_probe: $*" >&2; cat "$log" >&2; exit 1; }

[ $# -gt 0 ] || fail "no probes"
for probe; do
    expect=${probe%%:*}
    rest=${probe#*:}
    target=${rest%%:*}
    header=${rest#*:}
    if "$cmake" --build "$build" --target "$target" > "$log" 2>&1; then
        [ "$expect" = ok ] || fail "$target: $header is reachable"
    else
        [ "$expect" != ok ] || fail "$target: $header does not compile alone"
        grep -Fq "$header" "$log" || fail "$target: failed, but not on $header"
        if [ "$expect" = upward ]; then
            grep -Fq "\"$header: " "$log" ||
                fail "$target: failed for another reason than the layer guard of $header"
        else
            grep -Eq "No such file or directory|file not found" "$log" ||
                fail "$target: failed for another reason than a missing $header"
        fi
    fi
done
echo "include_probe: $# probes as expected"
