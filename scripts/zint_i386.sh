#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Debian 12's libzint2.11 is not Multi-Arch: same (it installs into /usr/lib),
# so its i386 package cannot be installed beside the x86-64 one. The i386
# build takes Debian's own i386 package unpacked, not installed, into a
# private prefix instead; zint.h is the same for both and comes from the
# installed libzint-dev. Same version as that header, so both agree.
#
#   scripts/zint_i386.sh [DIR]    default: build/deps-i386 (the .deb, and
#                                 the tree in DIR/root that the build uses)
#
# Run as root it downloads and unpacks what is missing; otherwise it prints
# the commands to run and fails.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$root/build/deps-i386}
prefix=$dir/root
pkg=libzint2.11

version=$(dpkg-query -W -f='${Version}' "libzint-dev:$(dpkg --print-architecture)" 2>/dev/null) || {
  echo "zint_i386.sh: libzint-dev is not installed (run scripts/deps.sh)" >&2
  exit 1
}
stamp=$dir/$pkg.version
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$version" ] && [ -e "$prefix/usr/lib/libzint.so.2.11" ]; then
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "The i386 build needs Debian's $pkg:i386 $version unpacked into $prefix." >&2
  echo "Fetch and unpack it with:" >&2
  echo "  scripts/zint_i386.sh $dir   (as root)" >&2
  echo "or by hand:" >&2
  echo "  mkdir -p $dir && cd $dir && rm -rf root $pkg.version ${pkg}_*_i386.deb &&" \
       "apt-get download $pkg:i386=$version && dpkg-deb -x ${pkg}_*_i386.deb root &&" \
       "echo $version > $pkg.version" >&2
  exit 1
fi

mkdir -p "$dir"
cd "$dir"
rm -rf root "$pkg.version" "${pkg}"_*_i386.deb
if ! apt-get download -q "$pkg:i386=$version"; then
  # The package lists may be older than the installed header's version.
  apt-get update -q
  apt-get download -q "$pkg:i386=$version"
fi
deb=$(ls "${pkg}"_*_i386.deb)
dpkg-deb -x "$deb" root
if [ ! -e root/usr/lib/libzint.so.2.11 ]; then
  echo "zint_i386.sh: $deb holds no usr/lib/libzint.so.2.11" >&2
  exit 1
fi
echo "$version" > "$pkg.version"
echo "Debian's $pkg:i386 $version unpacked into $prefix"
