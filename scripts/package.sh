#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Builds the Debian source package of satlink and, from it, the binary
# packages for amd64 and for i386 (the i386 ones with the multilib compiler,
# see debian/rules) into one folder, then checks them all with lintian.
#
#   scripts/package.sh [ARCH...]     default: amd64 i386
#   scripts/package.sh source        the source package alone
#
# The upstream tarball, satlink_<version>.orig.tar.xz, holds the files git
# knows (as they are in the working tree), without debian/; it is made the
# same way every time (names sorted, owner root, times of the changelog's
# last entry), so two runs give the same tarball. The source package is
# 3.0 (quilt) over it; each architecture is built from the source package
# unpacked, as a build machine does.
#
# The packages (with their debug symbol packages, -dbgsym) and the source
# package land in build/packages/ (or $SATLINK_PACKAGES_DIR), with lintian's
# report in lintian.txt beside them; the builds happen under build/debian/
# (or $SATLINK_PACKAGE_WORK). The test suite does not run in these builds
# (scripts/test.sh runs it; scripts/chroot_build.sh builds with it).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh" yes

archs=("$@")
[ ${#archs[@]} -gt 0 ] || archs=(amd64 i386)
[ "${archs[*]}" != source ] || archs=()
out=${SATLINK_PACKAGES_DIR:-$root/build/packages}
work=${SATLINK_PACKAGE_WORK:-$root/build/debian}
jobs=${SATLINK_PACKAGE_JOBS:-$(nproc)}
version=$(cd "$root" && dpkg-parsechangelog -SVersion)
upstream=${version#*:}
upstream=${upstream%-*}
SOURCE_DATE_EPOCH=$(cd "$root" && dpkg-parsechangelog -STimestamp)
export SOURCE_DATE_EPOCH

mkdir -p "$out" "$work"
rm -rf "${work:?}/source"
mkdir -p "$work/source"

echo "=== source package satlink $version ==="
orig=$work/source/satlink_$upstream.orig.tar.xz
(cd "$root" && git ls-files --cached --others --exclude-standard -z) |
  while IFS= read -r -d '' f; do
    case $f in debian/*) continue ;; esac
    [ -e "$root/$f" ] || [ -L "$root/$f" ] || continue   # deleted, not yet committed
    printf '%s\0' "$f"
  done > "$work/source/files"
tar -C "$root" --null -T "$work/source/files" --sort=name --mtime="@$SOURCE_DATE_EPOCH" \
  --owner=0 --group=0 --numeric-owner --mode=u+rw,go=rX --format=gnu \
  --transform="s,^,satlink-$upstream/," -cf - | xz -6 -T1 > "$orig"
tar -C "$work/source" -xf "$orig"
cp -a "$root/debian" "$work/source/satlink-$upstream/"
(cd "$work/source" && dpkg-source -b "satlink-$upstream") > "$work/source/build.log" 2>&1 \
  || { cat "$work/source/build.log" >&2; echo "the source package did not build" >&2; exit 1; }
dsc=$work/source/satlink_${version#*:}.dsc
rm -f "$out"/satlink_*.dsc "$out"/satlink_*.tar.*
cp "$dsc" "$orig" "$work/source/satlink_${version#*:}".debian.tar.* "$out/"

# build_arch ARCH: the binary packages of one architecture, from the source
# package; the architectures build side by side, each in its own folder.
build_arch() {
  local arch=$1
  local src=$work/$arch/satlink-$upstream
  dpkg-source -x "$dsc" "$src" > "$work/$arch/unpack.log" 2>&1 \
    || { cat "$work/$arch/unpack.log" >&2; return 1; }
  if ! (cd "$src" && DEB_BUILD_OPTIONS="nocheck parallel=$jobs" \
        dpkg-buildpackage -b -uc -us -a"$arch" -Pnocheck) > "$work/$arch/build.log" 2>&1; then
    tail -n 40 "$work/$arch/build.log" >&2
    echo "the $arch packages did not build; the whole log is $work/$arch/build.log" >&2
    return 1
  fi
}
pids=()
for arch in "${archs[@]}"; do
  rm -f "$out"/*_"$arch".deb
  rm -rf "${work:?}/$arch"
  mkdir -p "$work/$arch"
  echo "=== $arch packages (log: $work/$arch/build.log) ==="
  build_arch "$arch" &
  pids+=($!)
done
built=0
for pid in "${pids[@]}"; do wait "$pid" || built=1; done
[ "$built" -eq 0 ] || exit 1
for arch in "${archs[@]}"; do cp "$work/$arch"/*.deb "$out/"; done

checked=("$dsc")
for arch in "${archs[@]}"; do checked+=("$work/$arch/satlink_${version#*:}_$arch.changes"); done
status=0
lintian --fail-on error,warning --tag-display-limit 0 "${checked[@]}" > "$out/lintian.txt" 2>&1 || status=$?
cat "$out/lintian.txt"
ls -1 "$out"/*.dsc
for arch in "${archs[@]}"; do ls -1 "$out"/*_"$arch".deb; done
if [ "$status" -ne 0 ]; then
  echo "lintian found errors or warnings (see $out/lintian.txt)" >&2
  exit 1
fi
echo "Packages in $out; lintian (source and binaries): no errors, no warnings."
