#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Unpacks Debian's own i386 package PKG at VERSION, not installed, into
# DIR/root, for an i386 build that cannot install it beside the x86-64 one;
# FILE (a path inside the package) says that the tree is there. Nothing is
# done when DIR already holds that version. scripts/pq_i386.sh and
# scripts/zint_i386.sh say which package and why.
#
#   scripts/unpack_i386.sh PKG VERSION DIR FILE [SCRIPT]
#
# SCRIPT is the command a person runs again as root (default: this one).
# Run as root it downloads and unpacks what is missing; otherwise it prints
# the commands to run and fails.
set -euo pipefail
[ $# -ge 4 ] || { echo "usage: unpack_i386.sh PKG VERSION DIR FILE [SCRIPT]" >&2; exit 2; }
pkg=$1 version=$2 dir=$3 file=$4
again=${5:-"scripts/unpack_i386.sh $pkg $version $dir $file"}
prefix=$dir/root
stamp=$dir/$pkg.version
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$version" ] && [ -e "$prefix/$file" ]; then
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "The i386 build needs Debian's $pkg:i386 $version unpacked into $prefix." >&2
  echo "Fetch and unpack it with:" >&2
  echo "  $again   (as root)" >&2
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
  # The package lists may be older than the installed package's version.
  apt-get update -q
  apt-get download -q "$pkg:i386=$version"
fi
deb=$(ls "${pkg}"_*_i386.deb)
dpkg-deb -x "$deb" root
if [ ! -e "root/$file" ]; then
  echo "unpack_i386.sh: $deb holds no $file" >&2
  exit 1
fi
echo "$version" > "$pkg.version"
echo "Debian's $pkg:i386 $version unpacked into $prefix"
