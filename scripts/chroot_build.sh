#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Builds the amd64 packages as a Debian build machine does: as root, in a
# plain chroot of a Debian suite (no mount namespace for the tests: / of a
# chroot is no mount point), with the build dependencies of debian/control
# only, and with the test suite (less the tests labelled timing, as
# debian/rules says); then checks the source and binary packages with that
# suite's lintian, inside the chroot.
#
#   scripts/chroot_build.sh [SUITE]     bookworm (default) or unstable
#
# The chroot is made once with debootstrap (build/chroot/SUITE-amd64, or
# $SATLINK_CHROOT; mirror $SATLINK_MIRROR) and brought up to date at each
# run. The source package comes from scripts/package.sh source; the build's
# log, lintian's report and the packages land in build/chroot/SUITE/. Takes
# some minutes: not part of scripts/test.sh.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
[ "$(id -u)" -eq 0 ] || { echo "chroot_build.sh needs root (debootstrap, chroot)" >&2; exit 1; }
command -v debootstrap > /dev/null || { echo "debootstrap is needed: apt-get install debootstrap" >&2; exit 1; }

suite=${1:-bookworm}
case $suite in
  bookworm | unstable) ;;
  *) echo "usage: chroot_build.sh [bookworm|unstable]" >&2; exit 2 ;;
esac
chroot_dir=${SATLINK_CHROOT:-$root/build/chroot/$suite-amd64}
mirror=${SATLINK_MIRROR:-http://deb.debian.org/debian}
out=$root/build/chroot/$suite
jobs=${SATLINK_PACKAGE_JOBS:-4}
mkdir -p "$out"

if [ ! -x "$chroot_dir/usr/bin/dpkg-buildpackage" ]; then
  echo "=== debootstrap $suite into $chroot_dir ==="
  debootstrap --variant=buildd "$suite" "$chroot_dir" "$mirror" > "$out/debootstrap.log" 2>&1 \
    || { tail -n 20 "$out/debootstrap.log" >&2; exit 1; }
fi

SATLINK_PACKAGES_DIR=$out/source SATLINK_PACKAGE_WORK=$out/work "$root/scripts/package.sh" source
version=$(cd "$root" && dpkg-parsechangelog -SVersion)
version=${version#*:}
upstream=${version%-*}

mounted=()
cleanup() {
  local i
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do umount -l "${mounted[$i]}" 2> /dev/null || true; done
}
trap cleanup EXIT
# What sbuild gives a build: /proc, /sys and the host's /dev with its
# pseudo-terminals (the tests talk to the simulator over one).
for fs in proc sys dev dev/pts; do
  mount --bind "/$fs" "$chroot_dir/$fs"
  mounted+=("$chroot_dir/$fs")
done
cp /etc/resolv.conf "$chroot_dir/etc/resolv.conf"

rm -rf "$chroot_dir/build"
mkdir -p "$chroot_dir/build"
cp "$out/source/satlink_$version.dsc" "$out/source/satlink_$upstream.orig.tar.xz" \
   "$out/source/satlink_$version".debian.tar.* "$chroot_dir/build/"

echo "=== build dependencies (log: $out/build.log) ==="
run() { chroot "$chroot_dir" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LC_ALL=C.UTF-8 "$@"; }
{
  run apt-get update -q
  run env DEBIAN_FRONTEND=noninteractive apt-get dist-upgrade -y -q
  run env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends lintian
  run dpkg-source -x "/build/satlink_$version.dsc" /build/satlink
  run env DEBIAN_FRONTEND=noninteractive apt-get build-dep -y -q --no-install-recommends /build/satlink
} > "$out/build.log" 2>&1 || { tail -n 30 "$out/build.log" >&2; exit 1; }

echo "=== dpkg-buildpackage -b as root, with the tests ==="
status=0
run sh -c "cd /build/satlink && DEB_BUILD_OPTIONS=parallel=$jobs dpkg-buildpackage -b -uc -us" >> "$out/build.log" 2>&1 || status=$?
grep -E 'tests passed|tests failed|Skipped|\*\*\*Failed|Not Run' "$out/build.log" | grep -v '^ *[0-9]*/[0-9]* Test.*Passed' | tail -n 40 || true
if [ "$status" -ne 0 ]; then
  tail -n 40 "$out/build.log" >&2
  echo "the build in the chroot failed; the whole log is $out/build.log" >&2
  exit 1
fi
rm -f "$out"/*.deb
cp "$chroot_dir"/build/*.deb "$out/"
ls -1 "$out"/*.deb

echo "=== $suite's lintian: source and binary packages ==="
status=0
run lintian --version
run lintian --fail-on error,warning --tag-display-limit 0 \
  "/build/satlink_$version.dsc" "/build/satlink_${version}_amd64.changes" > "$out/lintian.txt" 2>&1 || status=$?
cat "$out/lintian.txt"
if [ "$status" -ne 0 ]; then
  echo "$suite's lintian found errors or warnings (see $out/lintian.txt)" >&2
  exit 1
fi
echo "Built as root in a plain $suite chroot, tests included ($out/build.log); $suite's lintian: no errors, no warnings."
