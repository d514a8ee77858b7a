#!/bin/sh
# Checks the shared objects a library needs (its DT_NEEDED entries):
#
#   library_needs.sh READELF LIBRARY ALLOWED-PATTERN [REQUIRED-PATTERN]
#
# Every needed object must match the extended regular expression ALLOWED
# (the C and C++ runtimes, and a sanitizer's runtime in those builds), and
# one must match REQUIRED when it is given.  Prints what is wrong and exits
# 1; exits 0 when the needs are as they should be.
set -u
readelf=$1
lib=$2
allowed=$3
required=${4:-}

needed=$("$readelf" -d "$lib" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p') || exit 1
status=0
for n in $needed; do
    if ! printf '%s\n' "$n" | grep -Eq "^($allowed)$"; then
        echo "$lib needs $n"
        status=1
    fi
done
if [ -n "$required" ] && ! printf '%s\n' $needed | grep -Eq "^($required)$"; then
    echo "$lib does not need $required"
    status=1
fi
[ $status -eq 0 ] && echo "$lib needs:" $needed
exit $status
