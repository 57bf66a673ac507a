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
here=$(cd "$(dirname "$0")" && pwd)
dir=${1:-$(dirname "$here")/build/deps-i386}
version=$(dpkg-query -W -f='${Version}' "libzint-dev:$(dpkg --print-architecture)" 2>/dev/null) || {
  echo "zint_i386.sh: libzint-dev is not installed (run scripts/deps.sh)" >&2
  exit 1
}
exec "$here/unpack_i386.sh" libzint2.11 "$version" "$dir" usr/lib/libzint.so.2.11 "scripts/zint_i386.sh $dir"
