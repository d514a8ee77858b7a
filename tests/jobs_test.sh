#!/bin/sh
# scripts/jobs: one job a processor at most, fewer when memory is short (a
# job that needs more memory than the machine has gets one), never none,
# and VARNMAP_JOBS obeyed or refused.
#   jobs_test.sh SOURCE_DIR
set -eu
jobs=$1/scripts/jobs
fail() { echo "jobs_test: $*" >&2; exit 1; }

cpus=$(nproc)
n=$(env -u VARNMAP_JOBS sh "$jobs")
if [ "$n" -lt 1 ] || [ "$n" -gt "$cpus" ]; then fail "default: $n jobs on $cpus processors"; fi
n=$(env -u VARNMAP_JOBS sh "$jobs" 1536)
if [ "$n" -lt 1 ] || [ "$n" -gt "$cpus" ]; then fail "1536 MB a job: $n jobs"; fi
[ "$(env -u VARNMAP_JOBS sh "$jobs" 999999999)" = 1 ] || fail "more than the memory: not 1"
[ "$(VARNMAP_JOBS=3 sh "$jobs" 999999999)" = 3 ] || fail "VARNMAP_JOBS=3 not obeyed"
for bad in 0 -2 abc 1.5; do
    if err=$(VARNMAP_JOBS=$bad sh "$jobs" 2>&1); then fail "VARNMAP_JOBS=$bad accepted: $err"; fi
    [ "$err" = "jobs: VARNMAP_JOBS must be a whole number from 1: $bad" ] || fail "$bad: $err"
done
# The build scripts take their counts from it.
for script in test demo; do
    grep -q 'scripts/jobs' "$1/scripts/$script" || fail "scripts/$script does not use scripts/jobs"
    if grep -q 'nproc' "$1/scripts/$script"; then fail "scripts/$script still uses nproc"; fi
done
echo "jobs_test: all good"
