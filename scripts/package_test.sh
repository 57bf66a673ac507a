#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# The Debian packages, as a user gets them: builds the six packages
# (scripts/package.sh, lintian included), installs the amd64 and i386
# library and -dev packages side by side with the amd64 tools, builds the
# examples against the installed files through pkg-config and through
# find_package (both architectures), runs them and the Python example against
# the installed simulator, checks the udev rule with udevadm, then purges the
# packages and checks that none of their files is left.
#
# Needs root (it installs into this machine); skipped with a message
# otherwise, and refused while satlink packages are installed already.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

if [ "$(id -u)" -ne 0 ]; then
  echo "SKIPPED: the package test installs packages into this machine and needs root."
  exit 0
fi
packages=(libsatlink4:amd64 libsatlink-dev:amd64 libsatlink4:i386 libsatlink-dev:i386 satlink-tools)
if dpkg-query -W -f='${db:Status-Abbrev} ${binary:Package}\n' 'libsatlink*' satlink-tools 2>/dev/null | grep -q '^i'; then
  echo "satlink packages are installed on this machine; the test would remove them. Remove them first." >&2
  exit 1
fi

out=$root/build/package-test
export SATLINK_PACKAGES_DIR=$out/debs
rm -rf "$out"
mkdir -p "$out"
"$root/scripts/package.sh" amd64 i386

version=$(cd "$root" && dpkg-parsechangelog -SVersion)
work=$(mktemp -d /tmp/satlink-package-test.XXXXXX)
installed=0
cleanup() {
  if [ "$installed" -eq 1 ]; then dpkg --purge "${packages[@]}" > /dev/null 2>&1 || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

echo "=== install: amd64 and i386 libraries side by side, amd64 tools ==="
debs=()
for p in libsatlink4_"$version"_amd64 libsatlink-dev_"$version"_amd64 libsatlink4_"$version"_i386 \
         libsatlink-dev_"$version"_i386 satlink-tools_"$version"_amd64; do
  debs+=("$SATLINK_PACKAGES_DIR/$p.deb")
done
installed=1
dpkg -i "${debs[@]}" > "$work/dpkg-install.log" 2>&1 || { cat "$work/dpkg-install.log" >&2; fail "dpkg -i"; }
for p in "${packages[@]}"; do
  dpkg-query -W -f='${db:Status-Abbrev}' "$p" | grep -q '^ii' || fail "$p is not installed"
  dpkg -L "$p" >> "$work/files.txt"
done
sort -u -o "$work/files.txt" "$work/files.txt"

echo "=== examples built against the installed files ==="
cp -r "$root/examples" "$work/src"
for arch in x86_64 i386; do
  if [ "$arch" = i386 ]; then
    make_args=(CC="gcc -m32" PKG_CONFIG="env PKG_CONFIG_LIBDIR=/usr/lib/i386-linux-gnu/pkgconfig:/usr/share/pkgconfig pkg-config")
    cmake_args=(-DCMAKE_TOOLCHAIN_FILE="$root/cmake/i386.cmake")
  else
    make_args=()
    cmake_args=()
  fi
  mkdir -p "$work/pc-$arch"
  make -s -C "$work/pc-$arch" -f "$work/src/Makefile" VPATH="$work/src" "${make_args[@]}" satlink_status \
    || fail "$arch example through pkg-config"
  cmake -S "$work/src" -B "$work/cmake-$arch" "${cmake_args[@]}" > "$work/cmake-$arch.log" 2>&1 \
    || { cat "$work/cmake-$arch.log" >&2; fail "$arch example: find_package"; }
  cmake --build "$work/cmake-$arch" > "$work/cmake-build-$arch.log" 2>&1 \
    || { cat "$work/cmake-build-$arch.log" >&2; fail "$arch example through find_package"; }
  grep -q "satlink_DIR:PATH=/usr/lib/$arch-linux-gnu/cmake/satlink" "$work/cmake-$arch/CMakeCache.txt" \
    || fail "$arch: find_package did not take the installed package"
done

echo "=== examples against the installed simulator ==="
for exe in "$work"/pc-*/satlink_status "$work"/cmake-*/satlink_status "$work/src/satlink_ctypes.py"; do
  case $exe in
    *i386*) lib=/usr/lib/i386-linux-gnu/libsatlink.so.4 ;;
    *) lib=/usr/lib/x86_64-linux-gnu/libsatlink.so.4 ;;
  esac
  case $exe in
    *.py) ;;
    *) loaded=$(ldd "$exe" | awk '$1 == "libsatlink.so.4" { print $3 }')
       [ -n "$loaded" ] && [ "$(realpath "$loaded")" = "$(realpath "$lib")" ] || fail "$exe loads '$loaded', not $lib" ;;
  esac
  code=$(head -c 8 /dev/urandom | od -An -tx1 | tr -d ' \n')
  echo "--- $exe"
  "$work/src/with-simulator.sh" "$exe" "$code" > "$work/run.out" 2>&1 || { cat "$work/run.out" >&2; fail "$exe"; }
  cat "$work/run.out"
  # The library reports the package's own version.
  grep -q "Versão: ${version%%-*} " "$work/run.out" || fail "$exe: the library's version text does not say $version"
done

echo "=== the installed programs ==="
for prog in /usr/bin/satlink /usr/bin/satlink-sim /usr/bin/satlink-hub; do
  "$prog" --help > /dev/null 2>&1 || fail "$prog --help"
done
"$work/src/with-simulator.sh" /usr/bin/satlink consultar > "$work/run.out" 2>&1 || { cat "$work/run.out" >&2; fail "satlink consultar"; }
cat "$work/run.out"
grep -q 08000 "$work/run.out" || fail "satlink consultar did not show the device's 08000"

echo "=== udev reads the rule without complaint ==="
udevadm test --action=add /sys/class/tty/ptmx > "$work/udev.log" 2>&1 || true
grep -q 'Reading rules file: .*/70-libsatlink4.rules' "$work/udev.log" || fail "udev did not read the rule"
if grep '70-libsatlink4.rules:[0-9]' "$work/udev.log"; then fail "udev rejects lines of the rule"; fi

if [ -e /lib/systemd/system/satlink-hub.service ]; then
  getent passwd satlink-hub > /dev/null || fail "the hub's system user was not created"
fi

echo "=== purge: no file left behind ==="
dpkg --purge "${packages[@]}" > "$work/dpkg-purge.log" 2>&1 || { cat "$work/dpkg-purge.log" >&2; fail "dpkg --purge"; }
installed=0
left=0
while IFS= read -r path; do
  # Directories shared with other packages stay (and the merged-/usr links
  # such as /lib); the packages' own go.
  if [ -d "$path" ]; then
    [ "$path" = /. ] || [ -L "$path" ] || dpkg -S "$path" > /dev/null 2>&1 && continue
  fi
  if [ -e "$path" ] || [ -L "$path" ]; then echo "left behind: $path" >&2; left=1; fi
done < "$work/files.txt"
[ "$left" -eq 0 ] || fail "files of the purged packages are left"

echo "Package test passed: $(ls "$SATLINK_PACKAGES_DIR"/*.deb | wc -l) packages built, installed, used and purged."
