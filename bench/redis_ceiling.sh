#!/bin/sh
# What this machine lets 8 callers get from three Redis servers against
# one, with nothing of libvarnmap in the way: redis-benchmark runs the
# throttle script (EVALSHA, one key each of 10,000) from 8 connections
# against one server, then from 3 + 3 + 2 connections against three
# servers at once, on loopback TCP; each run prints both rates and their
# ratio.  Every caller waits for its answer before it sends again, as a
# mail server's threads do, so the ratio is bound by the round trip as
# much as by the servers: the cluster benchmark's "cluster against one
# server" cannot do better than this on the same machine.
#
# Usage: bench/redis_ceiling.sh [RUNS] [REQUESTS]   (defaults 3 and 120000)
set -eu
runs=${1:-3}
requests=${2:-120000}
script_file=$(dirname "$0")/../lib/varn-redis/throttle.lua
for tool in redis-server redis-cli redis-benchmark; do
    command -v "$tool" >/dev/null || { echo "redis_ceiling: $tool not found" >&2; exit 77; }
done
dir=$(mktemp -d /tmp/varnmap-redis-ceiling.XXXXXX)
ports=""
cleanup() {
    for port in $ports; do
        redis-cli -p "$port" shutdown nosave >/dev/null 2>&1 || true
    done
    rm -rf "$dir"
}
trap cleanup EXIT INT TERM

# Three free loopback ports from the kernel's ephemeral range.
base=$(( 20000 + $$ % 20000 ))
for i in 0 1 2; do
    port=$(( base + i ))
    redis-server --port "$port" --bind 127.0.0.1 --save '' --appendonly no \
        --dir "$dir" --daemonize yes --pidfile "$dir/$port.pid" --logfile "$dir/$port.log"
    ports="$ports $port"
done
for port in $ports; do
    until redis-cli -p "$port" ping >/dev/null 2>&1; do sleep 0.1; done
    sha=$(redis-cli -p "$port" -x script load < "$script_file")
done

# P=7 (128-second samples), no hold, B=100, no limit: the usual accept.
bench() { # port clients requests
    redis-benchmark -p "$1" -c "$2" -n "$3" -r 10000 -q \
        evalsha "$sha" 1 "varnmap:4242:__rand_int__" 7 0 100 0 0 86400 "" 2>/dev/null |
        tr '\r' '\n' | sed -n 's/.*: \([0-9.]*\) requests per second.*/\1/p' | tail -n 1
}
set -- $ports
for run in $(seq "$runs"); do
    one=$(bench "$1" 8 "$requests")
    bench "$1" 3 $(( requests * 3 / 8 )) > "$dir/a" &
    bench "$2" 3 $(( requests * 3 / 8 )) > "$dir/b" &
    bench "$3" 2 $(( requests * 2 / 8 )) > "$dir/c" &
    wait
    three=$(awk '{ s += $1 } END { printf "%.0f", s }' "$dir/a" "$dir/b" "$dir/c")
    awk -v r="$run" -v one="$one" -v three="$three" 'BEGIN {
        printf "run %d: one server %.0f/s, three servers %.0f/s, ratio %.2f\n", r, one, three, three / one }'
done
