#!/bin/sh
# Builds the Debian packages from a copy of the tree (without the tests and
# benchmarks, as debian/rules says), then checks them as an administrator
# would meet them: lintian finds no error (its warnings are printed), each
# package holds what it should, the configuration files are conffiles, the
# units pass systemd-analyze verify, and the unpacked command runs with the
# library of the unpacked package.  Nothing is installed on the machine.
#   package_test.sh SOURCE_DIR JOBS
# Exit 77 (skipped) where the packaging tools are not installed.
set -eu
source=$1
jobs=${2:-4}
for tool in dpkg-buildpackage dh fakeroot lintian systemd-analyze; do
    if ! command -v "$tool" > /dev/null; then
        echo "package_test: $tool is not installed (scripts/install-deps installs it)"
        exit 77
    fi
done
work=$(mktemp -d /tmp/varnmap-package.XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() { echo "package_test: $*" >&2; exit 1; }

# A copy of the sources alone: no build trees, no git metadata.
tree=$work/libvarnmap-1.0.0
mkdir "$tree"
tar -C "$source" --exclude=./build --exclude=./.git -cf - . | tar -C "$tree" -xf -
if ! (cd "$tree" && DEB_BUILD_OPTIONS="nocheck parallel=$jobs" dpkg-buildpackage -us -uc -b) \
    > "$work/build.log" 2>&1; then
    tail -n 40 "$work/build.log"
    fail "dpkg-buildpackage failed"
fi

# lintian: errors fail, warnings are told.
changes=$(ls "$work"/libvarnmap_*.changes)
lintian --fail-on error --tag-display-limit 0 "$changes" > "$work/lintian.log" 2>&1 ||
    { cat "$work/lintian.log"; fail "lintian found errors"; }
echo "lintian:"
cat "$work/lintian.log"

# What each package holds.
root=$work/root
for deb in "$work"/*.deb; do
    case $deb in *dbgsym*) continue ;; esac
    dpkg-deb -x "$deb" "$root"
done
for f in usr/bin/varnmap usr/share/man/man1/varnmap.1.gz usr/lib/systemd/system/varnmap-policy.service \
    usr/lib/systemd/system/varnmap-policy.socket usr/lib/tmpfiles.d/varnmap.conf \
    usr/lib/sysusers.d/varnmap.conf etc/varnmap/tailor etc/varnmap/policy.rules \
    usr/share/doc/varnmap/policy.md usr/share/doc/varnmap/examples/policy.rules \
    usr/share/doc/varnmap/copyright usr/include/varnmap/varnmap.h; do
    [ -e "$root/$f" ] || fail "the packages lack /$f"
done
[ -d "$root/etc/varnmap/lists" ] || fail "the packages lack /etc/varnmap/lists"
lib=$(ls "$root"/usr/lib/*/libvarnmap.so.1) || fail "no libvarnmap.so.1"
if [ -e "$source/packaging/logrotate/varnmap" ]; then
    [ -e "$root/etc/logrotate.d/varnmap" ] || fail "the packages lack /etc/logrotate.d/varnmap"
fi
conffiles=$(dpkg-deb -I "$work"/varnmap_*.deb conffiles)
for f in /etc/varnmap/tailor /etc/varnmap/policy.rules; do
    echo "$conffiles" | grep -qx "$f" || fail "$f is not a conffile: $conffiles"
done
dpkg-deb -I "$work"/varnmap_*.deb postinst | grep -q 'adduser --system' || fail "no user made"

# The command of the package, with the library of the package.
tailor=$work/tailor
printf 'VARN_TMP=%s/\n' "$work" > "$tailor"
run() { env -i PATH=/usr/bin:/bin "$root/usr/bin/varnmap" --tailor "$tailor" "$@"; }
[ "$(run --version)" = "varnmap 1.0.0" ] || fail "--version"
used=$(run config | sed -n 's/^library: //p')
[ "$(readlink -f "$used")" = "$(readlink -f "$lib")" ] || fail "the command loads $used"
[ "$(run policy --check "$root/etc/varnmap/policy.rules")" = \
    "$root/etc/varnmap/policy.rules: 0 rules, OK" ] || fail "the shipped rules do not check"

# The units, with the paths of the unpacked tree (systemd-analyze checks
# that the command exists and runs man for Documentation=).
mkdir "$work/units"
for u in varnmap-policy.service varnmap-policy.socket; do
    sed "s|/usr/bin/varnmap|$root/usr/bin/varnmap|" "$root/usr/lib/systemd/system/$u" \
        > "$work/units/$u"
done
grep -q '^ExecStart=/usr/bin/varnmap --tailor /etc/varnmap/tailor policy ' \
    "$root/usr/lib/systemd/system/varnmap-policy.service" || fail "ExecStart"
(cd "$work/units" && MANPATH="$root/usr/share/man" systemd-analyze verify \
    ./varnmap-policy.service ./varnmap-policy.socket) || fail "systemd-analyze verify"
echo "package_test: all good"
