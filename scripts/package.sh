#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Builds the Debian packages of satlink for amd64 and for i386 (the i386 ones
# with the multilib compiler, see debian/rules) into one folder, then checks
# them with lintian.
#
#   scripts/package.sh [ARCH...]     default: amd64 i386
#
# The packages land in build/packages/ (or $SATLINK_PACKAGES_DIR), with
# lintian's report in lintian.txt beside them. The test suite does not run
# in these builds (scripts/test.sh runs it).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh" yes

archs=("$@")
[ ${#archs[@]} -gt 0 ] || archs=(amd64 i386)
out=${SATLINK_PACKAGES_DIR:-$root/build/packages}
work=$root/build/debian
version=$(cd "$root" && dpkg-parsechangelog -SVersion)
jobs=${SATLINK_PACKAGE_JOBS:-6}

mkdir -p "$out"
for arch in "${archs[@]}"; do
  rm -f "$out"/*_"$arch".deb
  # dpkg-buildpackage writes next to the source tree: build in a copy.
  rm -rf "${work:?}/$arch"
  src=$work/$arch/satlink-$version
  mkdir -p "$src"
  tar -C "$root" --exclude=./build --exclude=./.git --exclude='./obj-*' -cf - . | tar -C "$src" -xf -
  echo "=== $arch packages (log: $work/$arch/build.log) ==="
  if ! (cd "$src" && DEB_BUILD_OPTIONS="nocheck noautodbgsym parallel=$jobs" \
        dpkg-buildpackage -b -uc -us -a"$arch" -Pnocheck) > "$work/$arch/build.log" 2>&1; then
    tail -n 40 "$work/$arch/build.log" >&2
    echo "the $arch packages did not build; the whole log is $work/$arch/build.log" >&2
    exit 1
  fi
  cp "$work/$arch"/*.deb "$out/"
done

status=0
lintian --fail-on error,warning --tag-display-limit 0 "$work"/*/satlink_"${version}"_*.changes \
  > "$out/lintian.txt" 2>&1 || status=$?
cat "$out/lintian.txt"
ls -1 "$out"/*.deb
if [ "$status" -ne 0 ]; then
  echo "lintian found errors or warnings (see $out/lintian.txt)" >&2
  exit 1
fi
echo "Packages in $out; lintian: no errors, no warnings."
