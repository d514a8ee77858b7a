#!/bin/sh
# Checks that the library's object files depend only downwards.  The
# throttle files form layers, lowest first:
#   throttle_trace  throttle_lock  throttle_table|throttle_buckets|throttle_redis  throttle  throttle_simul
# and the access-list files likewise (A0 lowest):
#   accesslist_trace  accesslist_index|accesslist_net  accesslist_store  accesslist_load
#   accesslist_registry|accesslist_reclaim  accesslist_callout  accesslist_dump
# and an object may leave undefined only what its own layer or a lower one
# of its module defines.  The access-list module and the throttle module
# share nothing: neither leaves undefined a name that the other defines.
#
#   throttle_layers.sh NM OBJECT...
#
# Every object of the library must be named in a layer below, so a new file
# cannot slip in unchecked.  Prints each offending reference and exits 1;
# exits 0 when the layers hold.
set -u
nm=$1
shift

# The layer of an object, from its source file's name; "" when unknown.
layer_of() {
    case $(basename "$1") in
    version.cpp.o) echo 0 ;;
    accesslist_trace.cpp.o) echo A0 ;;
    accesslist_index.cpp.o) echo A1 ;;
    accesslist_net.cpp.o) echo A1 ;;
    accesslist_store.cpp.o) echo A2 ;;
    accesslist_load.cpp.o) echo A3 ;;
    accesslist_registry.cpp.o) echo A4 ;;
    accesslist_reclaim.cpp.o) echo A4 ;;
    accesslist_callout.cpp.o) echo A5 ;;
    accesslist_dump.cpp.o) echo A6 ;;
    throttle_trace.cpp.o) echo 1 ;;
    throttle_lock.cpp.o) echo 2 ;;
    throttle_table.cpp.o) echo 3 ;;
    throttle_redis.cpp.o) echo 3 ;;
    throttle_buckets.cpp.o) echo 3 ;;
    throttle.cpp.o) echo 4 ;;
    throttle_simul.cpp.o) echo 5 ;;
    *) echo "" ;;
    esac
}

tmp=$(mktemp -d) || exit 1
trap 'rm -rf "$tmp"' EXIT

status=0
# Strong definitions only: an inline function from a shared header is a weak
# definition in every object that keeps a copy, and says nothing of layers.
for obj in "$@"; do
    layer=$(layer_of "$obj")
    if [ -z "$layer" ]; then
        echo "$(basename "$obj"): not placed in a layer (add it to $0)"
        status=1
        continue
    fi
    "$nm" --defined-only "$obj" >"$tmp/nm" || { echo "nm failed on $obj"; exit 1; }
    awk -v l="$layer" -v o="$(basename "$obj")" \
        'NF >= 3 && $2 ~ /^[BDGRST]$/ { print $3, l, o }' "$tmp/nm" >>"$tmp/defined"
done
[ $status -eq 0 ] || exit $status

for obj in "$@"; do
    layer=$(layer_of "$obj")
    "$nm" --undefined-only "$obj" >"$tmp/nm" || { echo "nm failed on $obj"; exit 1; }
    awk '{ print $NF }' "$tmp/nm" | sort -u >"$tmp/undefined"
    # A reference is wrong when its definition is in a higher throttle layer,
    # or crosses between the two modules.
    awk -v l="$layer" -v o="$(basename "$obj")" '
        NR == FNR { want[$1] = 1; next }
        ($1 in want) {
            own = substr(l, 1, 1) == "A"; theirs = substr($2, 1, 1) == "A"
            bad = own ? (!theirs && $2 != 0) || (theirs && substr($2, 2) + 0 > substr(l, 2) + 0) \
                : (l != 0 && theirs) || (!theirs && $2 + 0 > l + 0)
            if (bad) { print o ": uses " $1 " from " $3; found = 1 }
        }
        END { exit found }' "$tmp/undefined" "$tmp/defined" || status=1
done
[ $status -eq 0 ] && echo "library objects: every reference points to its own layer or a lower one"
exit $status
