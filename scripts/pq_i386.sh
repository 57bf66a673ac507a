#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# The hub's central shipper on i386 links Debian's libpq5:i386, which is
# Multi-Arch: same and installs beside the x86-64 one. Its headers do not:
# libpq-dev is one package per architecture, and pg_config*.h differ (the
# 64-bit type, sizes, alignments). The i386 build takes the headers of
# Debian's own libpq-dev:i386, unpacked, not installed, into a private
# prefix; same version as the installed libpq5:i386, so both agree.
#
#   scripts/pq_i386.sh [DIR]    default: build/deps-i386/libpq (the .deb,
#                               and the tree in DIR/root that the build uses)
#
# Run as root it downloads and unpacks what is missing; otherwise it prints
# the commands to run and fails.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$root/build/deps-i386/libpq}
prefix=$dir/root
pkg=libpq-dev
header=usr/include/postgresql/pg_config_ext.h

version=$(dpkg-query -W -f='${Version}' libpq5:i386 2>/dev/null) || {
  echo "pq_i386.sh: libpq5:i386 is not installed (run scripts/deps.sh)" >&2
  exit 1
}
stamp=$dir/$pkg.version
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$version" ] && [ -e "$prefix/$header" ]; then
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "The i386 build needs Debian's $pkg:i386 $version unpacked into $prefix." >&2
  echo "Fetch and unpack it with:" >&2
  echo "  scripts/pq_i386.sh $dir   (as root)" >&2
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
  # The package lists may be older than the installed library's version.
  apt-get update -q
  apt-get download -q "$pkg:i386=$version"
fi
deb=$(ls "${pkg}"_*_i386.deb)
dpkg-deb -x "$deb" root
if [ ! -e "root/$header" ]; then
  echo "pq_i386.sh: $deb holds no $header" >&2
  exit 1
fi
echo "$version" > "$pkg.version"
echo "Debian's $pkg:i386 $version unpacked into $prefix"
