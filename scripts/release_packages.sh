#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# The packages of an earlier release, as it was shipped: the tree of its git
# tag (git archive, so nothing of today's working tree), built for amd64 and
# i386 as that release's debian/rules says, without its tests. The package
# test upgrades from them to today's packages.
#
#   scripts/release_packages.sh [TAG [COMMIT]]
#
# By default the tag and commit of debian/previous-release. Where the tag is
# there it must name that commit; where it is not (a clone without tags) the
# commit is built.
#
# The packages land in build/release/TAG/ (or $SATLINK_RELEASE_DIR/TAG) and
# are kept: a second run with the folder complete builds nothing. Delete the
# folder to build them again.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
read -r listed_tag listed_commit < <(grep -v '^#' "$root/debian/previous-release" | head -n 1)
if [ -n "${1:-}" ]; then
  tag=$1
  commit=${2:-}
else
  tag=$listed_tag
  commit=$listed_commit
fi
[ -n "$tag" ] || { echo "no release tag given nor in debian/previous-release" >&2; exit 2; }
out=${SATLINK_RELEASE_DIR:-$root/build/release}/$tag
jobs=${SATLINK_PACKAGE_JOBS:-$(nproc)}

if [ -f "$out/complete" ]; then
  echo "packages of $tag: $out (kept from an earlier run)"
  exit 0
fi
if git -C "$root" rev-parse -q --verify "refs/tags/$tag^{tag}" > /dev/null; then
  tagged=$(git -C "$root" rev-parse "$tag^{commit}")
  [ -z "$commit" ] || [ "$tagged" = "$(git -C "$root" rev-parse "$commit^{commit}")" ] \
    || { echo "the tag $tag names $tagged, debian/previous-release says $commit" >&2; exit 1; }
  tree=$tag
elif [ -n "$commit" ] && git -C "$root" cat-file -e "$commit^{commit}" 2> /dev/null; then
  echo "no tag $tag here (a clone without tags?): its commit $commit"
  tree=$commit
else
  echo "no annotated tag $tag in this repository${commit:+, nor its commit $commit}" >&2
  exit 1
fi

rm -rf "$out"
mkdir -p "$out/work"
build_arch() {
  local arch=$1 src=$out/work/$1/satlink
  mkdir -p "$src"
  git -C "$root" archive --format=tar "$tree" | tar -C "$src" -xf -
  # Without optimisation or debug symbol packages: the package test reads
  # their files, scripts and exported names, not their speed, and the
  # compiler's time halves.
  (cd "$src" && DEB_BUILD_OPTIONS="nocheck noopt noautodbgsym parallel=$jobs" \
     dpkg-buildpackage -b -uc -us -a"$arch" -Pnocheck) \
    > "$out/work/$arch.log" 2>&1 \
    || { tail -n 40 "$out/work/$arch.log" >&2; echo "the $arch packages of $tag did not build: $out/work/$arch.log" >&2; return 1; }
}
echo "=== packages of $tag, amd64 and i386 (logs: $out/work/) ==="
build_arch amd64 &
amd64_pid=$!
build_arch i386 &
i386_pid=$!
status=0
wait "$amd64_pid" || status=1
wait "$i386_pid" || status=1
[ "$status" -eq 0 ] || exit 1
# The packages alone are kept (no debug symbols: the upgrade does not need them).
find "$out/work" -maxdepth 2 -name '*.deb' ! -name '*-dbgsym_*' -exec mv -t "$out" {} +
rm -rf "$out/work"
git -C "$root" rev-parse "$tree^{commit}" > "$out/complete"
ls -1 "$out"/*.deb
