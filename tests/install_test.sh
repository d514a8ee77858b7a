#!/bin/sh
# Installs the build tree into a fresh prefix and uses what was installed as
# an administrator and a developer would: the command (which must find the
# library installed beside it, with nothing in the environment), its man
# page and bash completion, the pkg-config file and the CMake package.
#   install_test.sh CMAKE BUILD_DIR SOURCE_DIR C_FLAGS LINKER_FLAGS
# (the build's own flags, so that a sanitizer build's host is built alike)
set -eu
cmake=$1
build=$2
source=$3
c_flags=${4:-}
link_flags=${5:-}
prefix=$(mktemp -d /tmp/varnmap-install.XXXXXX)
trap 'rm -rf "$prefix"' EXIT
fail() { echo "install_test: $*" >&2; exit 1; }

"$cmake" --install "$build" --prefix "$prefix/usr" > /dev/null
# The manifest of this install, before anything else installs from the tree.
cp "$build/install_manifest.txt" "$prefix/manifest"
bin=$prefix/usr/bin/varnmap

# A clean environment: no library path, no tailor, a private VARN_TMP.
run() { env -i PATH=/usr/bin:/bin XDG_RUNTIME_DIR="$prefix" "$bin" "$@"; }
# The same, with the dynamic loader naming each file it loads.
run_traced() { env -i PATH=/usr/bin:/bin XDG_RUNTIME_DIR="$prefix" LD_DEBUG=files "$bin" "$@"; }

[ "$(run --version)" = "varnmap 1.0.0" ] || fail "--version"
library=$(run config | sed -n 's/^library: //p')
[ "$library" = "$prefix/usr/bin/../lib/libvarnmap.so.1" ] || fail "loaded library: $library"
printf 'spam.example\n' > "$prefix/list.txt"
answer=$(run call vnmap_is_in_list "spam.example|$prefix/list.txt|FOUND")
[ "$answer" = "-1 FOUND" ] || fail "call: $answer"

# The Redis companion, when built, is found from the installed tree alone:
# by the library beside itself (a shared callout) and by the command beside
# itself (throttle show).  The server named is absent, so both fail at
# connect, which they reach only with the companion loaded; the loader's
# trace names the file it loaded.
if [ -e "$prefix/usr/lib/libvarnmap-redis.so.1" ]; then
    ctx=$((700000000 + $$ % 1000000))
    printf 'VARN_TMP=%s/\nVARN_THROTTLE_REDIS=unix:%s/none.sock\n' "$prefix" "$prefix" \
        > "$prefix/tailor"
    companion=$prefix/usr/bin/../lib/libvarnmap-redis.so.1
    unreachable="unix:$prefix/none.sock failed (connect: No such file or directory)"
    trace=$(run_traced --tailor "$prefix/tailor" call vnthrottle "192.0.2.1;C=$ctx" 2>&1)
    rm -f "/dev/shm/sem..$ctx."* "/dev/shm/.$ctx.throttle.holder"
    case $trace in *"$unreachable"*) ;; *) fail "library: Redis not reached: $trace" ;; esac
    case $trace in *"file=$companion "*) ;; *) fail "library loaded another companion" ;; esac
    trace=$(run_traced --tailor "$prefix/tailor" throttle show --redis --context "$ctx" \
        2>&1 || true)
    case $trace in *"connect: No such file"*) ;; *) fail "command: Redis not reached: $trace" ;; esac
    case $trace in *"file=$companion "*) ;; *) fail "command loaded another companion" ;; esac
fi

# Stripped, with a run path relative to itself.
readelf -S "$bin" | grep -q '\.symtab' && fail "the command is not stripped"
# shellcheck disable=SC2016 # a literal $ORIGIN
readelf -d "$bin" | grep -q 'RUNPATH.*\$ORIGIN/\.\./lib' || fail "no relative run path"

# The man page names every verb; the completion offers them.
man=$prefix/usr/share/man/man1/varnmap.1
grep -q '^\.TH VARNMAP 1' "$man" || fail "man page header"
for verb in call batch query check explain config "throttle show" "throttle clear" simulate; do
    grep -q "^\.SS \"varnmap $verb\"" "$man" || fail "man page lacks $verb"
done
for section in "RULES FILE" SIGNALS "EXIT STATUS" FILES; do
    grep -q "^\.SH $section\$" "$man" || fail "man page lacks $section"
done
completion=$prefix/usr/share/bash-completion/completions/varnmap
words=$(bash -c '. "$1"; COMP_WORDS=(varnmap throttle show --c); COMP_CWORD=3; _varnmap
    echo "${COMPREPLY[*]}"' sh "$completion")
[ "$words" = "--context --csv --contexts" ] || fail "completion: $words"

# pkg-config, from the installed tree alone.
pc="env PKG_CONFIG_PATH=$prefix/usr/lib/pkgconfig pkg-config"
[ "$($pc --modversion libvarnmap)" = "1.0.0" ] || fail "pkg-config version"
for flag in $($pc --cflags-only-I --libs-only-L libvarnmap); do
    [ -d "${flag#-?}" ] || fail "pkg-config names a missing directory: $flag"
done

# The CMake package: a C host built against it, run against the installed
# library.
mkdir "$prefix/host"
cat > "$prefix/host/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.25)
project(host C)
find_package(libvarnmap 1 CONFIG REQUIRED)
add_executable(host $source/tests/abi_c_host.c)
target_link_libraries(host PRIVATE varnmap::varnmap)
set_target_properties(host PROPERTIES ENABLE_EXPORTS ON)
CMAKE
"$cmake" -S "$prefix/host" -B "$prefix/host/build" -DCMAKE_PREFIX_PATH="$prefix/usr" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_FLAGS="$c_flags" -DCMAKE_EXE_LINKER_FLAGS="$link_flags" \
    > /dev/null || fail "find_package(libvarnmap)"
"$cmake" --build "$prefix/host/build" > /dev/null || fail "building against the package"
"$prefix/host/build/host" > /dev/null || fail "a host built against the package"
# The service: its units name the command and the tailor where this
# install put them, and systemd accepts them; the guides and examples are
# beside them, and a guide's command works on the installed examples.
units=$prefix/usr/lib/systemd/system
grep -qx "ExecStart=$prefix/usr/bin/varnmap --tailor $prefix/usr/etc/varnmap/tailor policy .*" \
    "$units/varnmap-policy.service" || fail "the unit's ExecStart"
# shellcheck disable=SC2016 # a literal $MAINPID
for line in 'Type=notify' 'ExecReload=/bin/kill -HUP $MAINPID' 'Restart=on-failure' \
    'NoNewPrivileges=yes' 'ProtectSystem=strict' 'PrivateTmp=no' \
    'ReadWritePaths=-/var/lib/varnmap -/var/log/varnmap /dev/shm -/var/spool/postfix/private'; do
    grep -qxF "$line" "$units/varnmap-policy.service" || fail "the service unit lacks $line"
done
grep -qx 'ListenStream=/var/spool/postfix/private/varnpolicy' "$units/varnmap-policy.socket" ||
    fail "the socket unit's ListenStream"
if command -v systemd-analyze > /dev/null; then
    (cd "$units" && MANPATH="$prefix/usr/share/man" systemd-analyze verify \
        ./varnmap-policy.service ./varnmap-policy.socket) || fail "systemd-analyze verify"
fi
for f in lib/tmpfiles.d/varnmap.conf lib/sysusers.d/varnmap.conf share/doc/varnmap/policy.md \
    share/doc/varnmap/examples/service/tailor share/doc/varnmap/examples/service/policy.rules; do
    [ -f "$prefix/usr/$f" ] || fail "not installed: $f"
done
if [ -e "$source/packaging/logrotate/varnmap" ]; then
    [ -f "$prefix/usr/etc/logrotate.d/varnmap" ] || fail "not installed: logrotate.d/varnmap"
fi
checked=$(cd "$prefix/usr/share/doc/varnmap" &&
    run --tailor examples/varn_tailor policy --check examples/policy.rules)
[ "$checked" = "examples/policy.rules: 3 rules, OK" ] || fail "installed examples: $checked"

# Uninstalling removes what the manifest lists and the project's own
# directories left empty; a file of the administrator's stays, and so does
# the directory that holds it.
echo "mine" > "$prefix/usr/share/doc/varnmap/notes"
"$cmake" -DVARNMAP_MANIFEST="$prefix/manifest" -P "$source/cmake/uninstall.cmake" > /dev/null ||
    fail "uninstall"
while read -r f; do
    if [ -e "$f" ] || [ -L "$f" ]; then fail "left after uninstall: $f"; fi
done < "$prefix/manifest"
[ "$(cat "$prefix/usr/share/doc/varnmap/notes")" = mine ] || fail "uninstall removed another file"
[ ! -e "$prefix/usr/include/varnmap" ] || fail "uninstall left include/varnmap"
[ ! -e "$prefix/usr/share/doc/varnmap/examples" ] || fail "uninstall left the examples' directory"
echo "install_test: all good"
