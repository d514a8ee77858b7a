#!/bin/sh
# Checks the dynamic symbols of libvarnmap.so: it defines exactly the names of
# varnmap.h, and leaves every host service undefined, to be resolved from the
# host when it loads the library.
#
#   abi_symbols.sh NM LIBRARY
#
# Prints what is wrong and exits 1; exits 0 when the symbols are right.
set -u
nm=$1
lib=$2

exported="_accesslist_get_environment _lib_version dump_accesslist dump_relayed_ip
throttle_simul vnmap_is_in_cilist vnmap_is_in_list vnmap_is_in_list_of_ip vnthrottle
vnthrottle_debug vnthrottle_internal vnthrottle_private vnthrottle_private_debug"
services="KELDlog map_open os_get_tailors qelog varn_read_tailor vnlog_level vnlog_warning"

tmp=$(mktemp -d) || exit 1
trap 'rm -rf "$tmp"' EXIT

# Names only, without a symbol version ("name@VERSION"); absolute symbols
# (type A) are version nodes, not code or data.
"$nm" -D --defined-only "$lib" >"$tmp/defined.nm" || { echo "nm failed on $lib"; exit 1; }
"$nm" -D --undefined-only "$lib" >"$tmp/undefined.nm" || { echo "nm failed on $lib"; exit 1; }
awk 'NF >= 3 && $2 != "A" { sub(/@.*/, "", $3); print $3 }' "$tmp/defined.nm" | sort -u >"$tmp/defined"
awk '{ sub(/@.*/, "", $NF); print $NF }' "$tmp/undefined.nm" | sort -u >"$tmp/undefined"
printf '%s\n' $exported | sort -u >"$tmp/exported"
printf '%s\n' $services | sort -u >"$tmp/services"

status=0
missing=$(comm -23 "$tmp/exported" "$tmp/defined")
extra=$(comm -13 "$tmp/exported" "$tmp/defined")
if [ -n "$missing" ]; then
    echo "not exported by $lib:" $missing
    status=1
fi
if [ -n "$extra" ]; then
    echo "exported by $lib but not in varnmap.h:" $extra
    status=1
fi
defined_services=$(comm -12 "$tmp/services" "$tmp/defined")
if [ -n "$defined_services" ]; then
    echo "host services defined by $lib (the host must supply them):" $defined_services
    status=1
fi
unreferenced=$(comm -23 "$tmp/services" "$tmp/undefined")
if [ -n "$unreferenced" ]; then
    echo "host services not left undefined by $lib:" $unreferenced
    status=1
fi
[ $status -eq 0 ] && echo "$lib: exports and host services as they should be"
exit $status
