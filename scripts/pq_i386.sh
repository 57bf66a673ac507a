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
here=$(cd "$(dirname "$0")" && pwd)
dir=${1:-$(dirname "$here")/build/deps-i386/libpq}
version=$(dpkg-query -W -f='${Version}' libpq5:i386 2>/dev/null) || {
  echo "pq_i386.sh: libpq5:i386 is not installed (run scripts/deps.sh)" >&2
  exit 1
}
exec "$here/unpack_i386.sh" libpq-dev "$version" "$dir" usr/include/postgresql/pg_config_ext.h "scripts/pq_i386.sh $dir"
