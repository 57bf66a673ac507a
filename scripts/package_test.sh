#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# The Debian packages, as a user gets them: builds the source package and the
# six packages (scripts/package.sh, lintian included); builds them once more
# from the same source package elsewhere and checks that the packages are
# byte for byte the same; checks that packaging-only versions pass the
# build's version check; installs the amd64 and i386 library and -dev
# packages side by side with the amd64 tools, builds the shipped examples
# against the installed files through pkg-config and through find_package
# (both architectures), runs them and the Python example against the
# installed simulator, runs the autopkgtest (debian/tests); checks the udev
# rule with udevadm; runs the example of satlink-hub(8) as written, upgrades
# with the hub running and checks that it runs on, checks that a disabled
# hub stays stopped and that a remove stops it; then purges the packages and
# checks that none of their files is left.
#
# Where systemd does not run, the service steps run in a mount namespace of
# their own that shows the maintainer scripts a systemd (/run/systemd/system)
# whose systemctl is scripts/package_test_systemctl: the scripts' calls are
# logged and checked, and the hub really runs as its unit says.
#
# Needs root (it installs into this machine); skipped with a message
# otherwise, and refused while satlink packages are installed already.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

# service_env WORK: the systemd the maintainer scripts see, and the helpers
# of the steps below.
service_env() {
  local work=$1
  fail() { echo "FAIL: $*" >&2; exit 1; }
  unit=satlink-hub.service
  fake=0
  export FAKE_SYSTEMD_STATE=$work/fake-systemd
  if [ ! -d /run/systemd/system ]; then
    fake=1
    mount -t tmpfs -o mode=755 tmpfs /run
    mkdir -p /run/systemd/system
    # A container's policy-rc.d forbids starting services (exit 101).
    if [ -e /usr/sbin/policy-rc.d ]; then
      printf '#!/bin/sh\nexit 0\n' > "$work/policy-rc.d"
      chmod 755 "$work/policy-rc.d"
      mount --bind "$work/policy-rc.d" /usr/sbin/policy-rc.d
    fi
    mkdir -p "$work/fake-bin" "$FAKE_SYSTEMD_STATE"
    ln -s "$root/scripts/package_test_systemctl" "$work/fake-bin/systemctl"
    export PATH="$work/fake-bin:$PATH"
  fi
  touch "$work/service-ran"
  calls=$FAKE_SYSTEMD_STATE/calls.log
  main_pid() {
    if [ "$fake" -eq 1 ]; then cat "$FAKE_SYSTEMD_STATE/$unit.pid" 2> /dev/null || true
    else systemctl show -p MainPID --value "$unit"; fi
  }
  active() { systemctl --quiet is-active "$unit"; }
  hub_log() { if [ "$fake" -eq 1 ]; then cat "$FAKE_SYSTEMD_STATE/$unit.log"; else journalctl -u "$unit" -n 30; fi; }
  # Type=simple: the hub listens a moment after it started.
  wait_listening() {
    for _ in $(seq 1 100); do
      curl -s -o /dev/null http://127.0.0.1:5000/ && return 0
      active || break
      sleep 0.1
    done
    hub_log >&2
    fail "the hub does not answer on 127.0.0.1:5000 ($1)"
  }
  # example_commands PAGE SECTION NEXT: the command lines of a page's example
  example_commands() {
    MANWIDTH=200 man -l "$1" 2> /dev/null | col -bx |
      sed -n "/^$2/,/^$3/p" | sed -n -E 's/^ {10,}(.*[^ ]) *$/\1/p'
  }
}

# package_test.sh --upgrade-steps WORK OLD_DIR NEW_DEB...: the previous
# release installed (amd64 and i386 libraries, amd64 tools) with its hub
# enabled and running as its page says; the upgrade to today's packages;
# satlink-tools alone back to the previous release (refused: today's
# libsatlink-dev took files of it), then all packages back together and up
# again; a purge. Run like the service steps.
upgrade_steps() {
  local work=$1 old_dir=$2
  shift 2
  local new_debs=("$@")
  service_env "$work"
  local old_debs=() p
  for p in libsatlink4_*_amd64 libsatlink4_*_i386 libsatlink-dev_*_amd64 libsatlink-dev_*_i386 satlink-tools_*_amd64; do
    old_debs+=("$(ls "$old_dir"/$p.deb)")
  done
  local old_version
  old_version=$(dpkg-deb -f "${old_debs[0]}" Version)
  local names=(libsatlink4:amd64 libsatlink4:i386 libsatlink-dev:amd64 libsatlink-dev:i386 satlink-tools)

  echo "--- $old_version installed, its hub enabled as its page says"
  dpkg -i "${old_debs[@]}" > "$work/dpkg-old.log" 2>&1 || { cat "$work/dpkg-old.log" >&2; fail "dpkg -i of $old_version"; }
  # The example's lines from the page's source: the page as built runs them
  # together into one paragraph.
  local commands=() i
  mapfile -t commands < "$work/old-example.txt"
  # 4.4.0's package made no state folder; systemd makes it (StateDirectory=)
  # at the hub's first start, which its example's first line needs already.
  [ -d /var/lib/satlink-hub ] || install -d -o satlink-hub -g satlink-hub -m 0700 /var/lib/satlink-hub
  [ ${#commands[@]} -eq 4 ] || fail "$old_version's example shows ${#commands[@]} command lines, not 4: ${commands[*]}"
  for ((i = 0; i < 3; i++)); do
    echo "# ${commands[$i]}"
    bash -euc "${commands[$i]}" || fail "$old_version's example failed: ${commands[$i]}"
  done
  active || { hub_log >&2; fail "$old_version's hub does not run after its example"; }
  wait_listening "$old_version"
  # Who owns what before the upgrade: path, then package.
  for p in "${names[@]}"; do dpkg -L "$p" | sed "s|\$|	${p%%:*}|"; done | sort -u > "$work/old-owners.txt"

  echo "--- upgrade to $version, the hub running"
  local before after
  before=$(main_pid)
  : > "$calls"
  dpkg -i "${new_debs[@]}" > "$work/dpkg-upgrade-release.log" 2>&1 \
    || { cat "$work/dpkg-upgrade-release.log" >&2; fail "the upgrade from $old_version"; }
  for p in "${names[@]}" libsatlink-extrato1 libsatlink-extrato-dev; do
    [ "$(dpkg-query -W -f='${db:Status-Abbrev}${Version}' "$p")" = "ii $version" ] \
      || fail "after the upgrade $p is $(dpkg-query -W -f='${db:Status-Abbrev}${Version}' "$p"), not ii $version"
  done
  # Every file of today's packages is there (none lost to a move between
  # packages or between /lib and /usr/lib), and each file that changed
  # package is taken over with Breaks and Replaces.
  local path owner now moved=0
  for p in "${names[@]}" libsatlink-extrato1 libsatlink-extrato-dev; do
    while IFS= read -r path; do
      [ -e "$path" ] || [ -L "$path" ] || fail "$path of $p is missing after the upgrade"
    done < <(dpkg -L "$p")
  done
  while IFS=$'\t' read -r path owner; do
    [ -d "$path" ] && continue   # folders (and /lib, a link to one) are shared
    now=$(dpkg -S "$path" 2> /dev/null | sed -E 's|: /.*$||; s/, /\n/g' | sed -E 's/:[a-z0-9]+$//' | sort -u) || true
    [ -n "$now" ] || continue
    if ! grep -qxF "$owner" <<< "$now"; then
      moved=$((moved + 1))
      for p in $now; do
        dpkg-query -W -f='${Replaces}\n' "$p" | head -n 1 | grep -qE "(^|, )$owner( |,|$)" \
          || fail "$path moved from $owner to $p, which does not Replace $owner"
        dpkg-query -W -f='${Breaks}\n' "$p" | head -n 1 | grep -qE "(^|, )$owner( |,|$)" \
          || fail "$path moved from $owner to $p, which does not Break $owner"
      done
      echo "moved: $path, from $owner to $now (Breaks and Replaces)"
    fi
  done < "$work/old-owners.txt"
  [ "$moved" -gt 0 ] || fail "no file moved between packages: $old_version's man pages were in satlink-tools"
  active || { hub_log >&2; fail "the hub does not run after the upgrade from $old_version"; }
  after=$(main_pid)
  [ -n "$after" ] && [ "$after" != "$before" ] || fail "the upgrade from $old_version did not restart the hub (process $before, then $after)"
  wait_listening "after the upgrade from $old_version"
  echo "upgraded from $old_version, the hub runs on: process $before, then $after"

  echo "--- satlink-tools alone back to $old_version: not configured beside libsatlink-dev $version"
  if dpkg -i "$(ls "$old_dir"/satlink-tools_*_amd64.deb)" > "$work/dpkg-downgrade-tools.log" 2>&1; then
    cat "$work/dpkg-downgrade-tools.log" >&2
    fail "dpkg took satlink-tools back to $old_version beside libsatlink-dev $version"
  fi
  grep -q 'breaks satlink-tools' "$work/dpkg-downgrade-tools.log" || { cat "$work/dpkg-downgrade-tools.log" >&2; fail "the refusal does not name the Breaks"; }
  [ "$(dpkg-query -W -f='${db:Status-Abbrev}' satlink-tools)" != "ii " ] || fail "satlink-tools $old_version was configured beside libsatlink-dev $version"

  echo "--- all packages back to $old_version together, then up again"
  dpkg -i "${old_debs[@]}" > "$work/dpkg-downgrade.log" 2>&1 || { cat "$work/dpkg-downgrade.log" >&2; fail "the downgrade of all packages"; }
  for p in "${names[@]}"; do
    [ "$(dpkg-query -W -f='${db:Status-Abbrev}${Version}' "$p")" = "ii $old_version" ] || fail "after the downgrade $p is not ii $old_version"
  done
  while IFS=$'\t' read -r path owner; do
    [ -e "$path" ] || [ -L "$path" ] || fail "$path of $owner is missing after the downgrade"
  done < "$work/old-owners.txt"
  dpkg -i "${new_debs[@]}" > "$work/dpkg-upgrade-again.log" 2>&1 || { cat "$work/dpkg-upgrade-again.log" >&2; fail "the upgrade after the downgrade"; }
  active || { hub_log >&2; fail "the hub does not run after downgrade and upgrade"; }
  wait_listening "after downgrade and upgrade"

  echo "--- purge, the hub running"
  dpkg --purge "${names[@]}" libsatlink-extrato1 libsatlink-extrato-dev > "$work/dpkg-purge-release.log" 2>&1 \
    || { cat "$work/dpkg-purge-release.log" >&2; fail "dpkg --purge"; }
  ! active || fail "the hub runs on after the purge"
  echo "upgrade steps passed"
}

# package_test.sh --service-steps WORK UPGRADE_DEB ORIGINAL_DEB: the hub's
# service with satlink-tools installed (run by the test itself, in a mount
# namespace of its own where systemd does not run). Ends with satlink-tools
# removed.
service_steps() {
  local work=$1 upgrade=$2 original=$3
  service_env "$work"
  [ "$(systemctl is-enabled "$unit" 2> /dev/null || true)" = disabled ] || fail "a fresh install left the hub enabled"
  ! active || fail "a fresh install started the hub before its activation code file exists"
  ! curl -s -o /dev/null http://127.0.0.1:5000/ || fail "something else listens on 127.0.0.1:5000, where the hub's example serves"

  echo "--- satlink-hub(8), EXEMPLO, as written"
  local commands=()
  mapfile -t commands < <(example_commands /usr/share/man/pt_BR/man8/satlink-hub.8.gz EXEMPLO 'EXEMPLO COM HTTPS')
  [ ${#commands[@]} -eq 4 ] || fail "the example shows ${#commands[@]} command lines, not 4: ${commands[*]}"
  local i
  for ((i = 0; i < 3; i++)); do
    echo "# ${commands[$i]}"
    bash -euc "${commands[$i]}" || fail "the example's command failed: ${commands[$i]}"
  done
  active || { hub_log >&2; fail "the hub does not run after the example"; }
  wait_listening "after the example"
  echo "# ${commands[3]}"
  bash -euc "${commands[3]}" > "$work/till.out" || fail "the example's call failed: ${commands[3]}"
  cat "$work/till.out"; echo
  grep -q '"funcao": *"ConsultarSAT"' "$work/till.out" || fail "the example's call got no ConsultarSAT answer"

  echo "--- an upgrade with the hub running restarts it"
  local before after
  before=$(main_pid)
  : > "$calls"
  dpkg -i "$upgrade" > "$work/dpkg-upgrade.log" 2>&1 || { cat "$work/dpkg-upgrade.log" >&2; fail "the upgrade"; }
  active || { hub_log >&2; fail "the hub does not run after the upgrade"; }
  after=$(main_pid)
  [ -n "$after" ] && [ "$after" != "$before" ] || fail "the upgrade did not restart the hub (process $before, then $after)"
  if [ "$fake" -eq 1 ]; then
    grep -q "restart $unit" "$calls" || { cat "$calls" >&2; fail "the maintainer scripts did not restart the hub"; }
    ! grep -q "stop $unit" "$calls" || { cat "$calls" >&2; fail "the maintainer scripts stopped the hub during the upgrade"; }
  fi
  wait_listening "after the upgrade"
  echo "runs on: process $before, then $after"

  echo "--- a disabled hub stays stopped through an upgrade (here a downgrade)"
  systemctl disable --now "$unit" > /dev/null 2>&1
  ! active || fail "systemctl disable --now left the hub running"
  dpkg -i "$original" > "$work/dpkg-downgrade.log" 2>&1 || { cat "$work/dpkg-downgrade.log" >&2; fail "the downgrade"; }
  ! active || fail "the downgrade started a disabled hub"
  [ "$(systemctl is-enabled "$unit" 2> /dev/null || true)" = disabled ] || fail "the downgrade enabled the hub"

  echo "--- a remove stops the hub"
  systemctl enable --now "$unit" > /dev/null 2>&1
  wait_listening "enabled again"
  dpkg --remove satlink-tools > "$work/dpkg-remove.log" 2>&1 || { cat "$work/dpkg-remove.log" >&2; fail "dpkg --remove"; }
  ! active || fail "the hub runs on after satlink-tools was removed"
  if [ "$fake" -eq 1 ]; then grep -q "stop $unit" "$calls" || fail "the maintainer scripts did not stop the hub on remove"; fi
  echo "service steps passed"
}
if [ "${1:-}" = --service-steps ]; then
  shift
  service_steps "$@"
  exit 0
fi
if [ "${1:-}" = --upgrade-steps ]; then
  shift
  version=$(cd "$root" && dpkg-parsechangelog -SVersion)
  version=${version#*:}
  upgrade_steps "$@"
  exit 0
fi

#
#   scripts/package_test.sh [all|build|check]
#
#   all    (default) everything above
#   build  the packages alone, built twice (what takes the CPU's time), so
#          that they can build while other tests run
#   check  everything else, with the packages an earlier "build" left
mode=${1:-all}
case $mode in
  all | build | check) ;;
  *) echo "usage: package_test.sh [all|build|check]" >&2; exit 2 ;;
esac
if [ "$(id -u)" -ne 0 ]; then
  echo "SKIPPED: the package test installs packages into this machine and needs root."
  exit 0
fi
packages=(libsatlink4:amd64 libsatlink-dev:amd64 libsatlink4:i386 libsatlink-dev:i386 satlink-tools)
packages+=(libsatlink-extrato1:amd64 libsatlink-extrato-dev:amd64)  # the extrato: amd64 only
if dpkg-query -W -f='${db:Status-Abbrev} ${binary:Package}\n' 'libsatlink*' satlink-tools 2>/dev/null | grep -q '^i'; then
  echo "satlink packages are installed on this machine; the test would remove them. Remove them first." >&2
  exit 1
fi

out=$root/build/package-test
export SATLINK_PACKAGES_DIR=$out/debs
version=$(cd "$root" && dpkg-parsechangelog -SVersion)
version=${version#*:}

# The same source package built again elsewhere, at another time of day,
# with another umask and locale; both architectures side by side.
rebuild() {
  local arch=$1 again=$out/again/$1
  mkdir -p "$again"
  dpkg-source -x "$SATLINK_PACKAGES_DIR/satlink_$version.dsc" "$again/satlink" > /dev/null 2>&1
  (cd "$again/satlink" && umask 0002 && TZ=America/Sao_Paulo LC_ALL=C.UTF-8 \
     DEB_BUILD_OPTIONS="nocheck parallel=${SATLINK_PACKAGE_JOBS:-$(nproc)}" \
     dpkg-buildpackage -b -uc -us -a"$arch" -Pnocheck) > "$again/build.log" 2>&1 \
    || { tail -n 40 "$again/build.log" >&2; echo "FAIL: the second $arch build" >&2; return 1; }
}
if [ "$mode" != check ]; then
  rm -rf "$out"
  mkdir -p "$out"
  "$root/scripts/package.sh" amd64 i386
  echo "=== the same source package built again; the previous release's packages ==="
  "$root/scripts/release_packages.sh" > "$out/release.log" 2>&1 &
  release_pid=$!
  rebuild amd64 &
  amd64_pid=$!
  rebuild i386 &
  i386_pid=$!
  wait "$amd64_pid" || exit 1
  wait "$i386_pid" || exit 1
  wait "$release_pid" || { cat "$out/release.log" >&2; exit 1; }
  touch "$out/built"
  if [ "$mode" = build ]; then exit 0; fi
elif [ ! -f "$out/built" ]; then
  echo "FAIL: no packages of an earlier \"package_test.sh build\" in $out" >&2
  exit 1
fi
work=$(mktemp -d /tmp/satlink-package-test.XXXXXX)
installed=0
cleanup() {
  for pidfile in "$work"/fake-systemd/*.pid; do
    [ -f "$pidfile" ] && kill "$(cat "$pidfile")" 2> /dev/null || true
  done
  if [ "$installed" -eq 1 ]; then dpkg --purge "${packages[@]}" > /dev/null 2>&1 || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

echo "=== the same source package built again gives the same packages ==="
for arch in amd64 i386; do
  again=$out/again/$arch
  same=0
  for deb in "$again"/*_"$arch".deb; do
    if cmp -s "$deb" "$SATLINK_PACKAGES_DIR/${deb##*/}"; then
      same=$((same + 1))
    else
      echo "differs: ${deb##*/}" >&2
      if command -v diffoscope > /dev/null; then diffoscope "$SATLINK_PACKAGES_DIR/${deb##*/}" "$deb" >&2 || true; fi
      fail "two builds of the same source differ"
    fi
  done
  [ "$same" -ge 5 ] || fail "the second build made $same $arch packages"
  echo "reproducible: $same $arch packages (debug symbols included) byte for byte the same"
done

echo "=== packaging-only versions pass the version check, others do not ==="
# version: ok or refused
while read -r v expected; do
  got=refused
  make -s -C "$out/again/amd64/satlink" -f debian/rules check-version DEB_VERSION="$v" > /dev/null 2>&1 && got=ok
  [ "$got" = "$expected" ] || fail "version $v: $got, expected $expected"
done <<VERSIONS
${version%-*}-1 ok
${version%-*}-2 ok
${version%-*}-1+b1 ok
1:${version%-*}-3 ok
${version%-*}+ds-1 ok
${version%-*}.1-1 refused
9${version%-*}-1 refused
VERSIONS

echo "=== the README lists every package and every file it installs ==="
"$root/scripts/readme_files.sh" check "$SATLINK_PACKAGES_DIR"

# The previous release's packages (built from its tag once, then kept).
"$root/scripts/release_packages.sh"
read -r previous_tag previous_commit < <(grep -v '^#' "$root/debian/previous-release" | head -n 1)
previous_dir=${SATLINK_RELEASE_DIR:-$root/build/release}/$previous_tag

echo "=== the symbols files against the previous release's libraries ==="
"$root/scripts/symbols_check.sh" "$previous_dir" "$SATLINK_PACKAGES_DIR"

# in_service_namespace ARGS...: this script with ARGS where the maintainer
# scripts see a systemd (the machine's, or a fake one in a mount namespace).
in_service_namespace() {
  if [ -d /run/systemd/system ]; then
    "$0" "$@"
  elif unshare --mount --propagation private true 2> /dev/null; then
    unshare --mount --propagation private "$0" "$@"
  else
    echo "SKIPPED (service steps): no systemd here and a mount namespace is refused"
  fi
}

echo "=== upgrade from the previous release ($previous_tag), the hub running ==="
# satlink-tools before libsatlink-dev, as apt orders them: today's
# libsatlink-dev Breaks the satlink-tools whose files it takes.
new_debs=()
for p in libsatlink4_"$version"_amd64 libsatlink4_"$version"_i386 satlink-tools_"$version"_amd64 \
         libsatlink-dev_"$version"_amd64 libsatlink-dev_"$version"_i386 \
         libsatlink-extrato1_"$version"_amd64 libsatlink-extrato-dev_"$version"_amd64; do
  new_debs+=("$SATLINK_PACKAGES_DIR/$p.deb")
done
git -C "$root" show "$previous_commit:hub/satlink-hub.8.scd" | sed -n '/^# EXAMPLE/,/^# SEE ALSO/p' | sed -n 's/^\t//p' \
  > "$work/old-example.txt"
installed=1
in_service_namespace --upgrade-steps "$work" "$previous_dir" "${new_debs[@]}"
for pidfile in "$work"/fake-systemd/*.pid; do
  [ -f "$pidfile" ] && kill "$(cat "$pidfile")" 2> /dev/null || true
done
dpkg --purge "${packages[@]}" > /dev/null 2>&1 || true
installed=0
while IFS=$'\t' read -r path owner; do
  [ -d "$path" ] && continue
  if [ -e "$path" ] || [ -L "$path" ]; then fail "the purge after the upgrade left $path ($owner)"; fi
done < "$work/old-owners.txt"
[ -f /var/lib/satlink-hub/codigo ] || fail "the purge took the hub's activation code file"
rm -rf /var/lib/satlink-hub "$work/fake-systemd" "$work/fake-bin"

echo "=== install: amd64 and i386 libraries side by side, amd64 tools ==="
debs=()
for p in libsatlink4_"$version"_amd64 libsatlink-dev_"$version"_amd64 libsatlink4_"$version"_i386 \
         libsatlink-dev_"$version"_i386 satlink-tools_"$version"_amd64 \
         libsatlink-extrato1_"$version"_amd64 libsatlink-extrato-dev_"$version"_amd64; do
  debs+=("$SATLINK_PACKAGES_DIR/$p.deb")
done
installed=1
dpkg -i "${debs[@]}" > "$work/dpkg-install.log" 2>&1 || { cat "$work/dpkg-install.log" >&2; fail "dpkg -i"; }
for p in "${packages[@]}"; do
  dpkg-query -W -f='${db:Status-Abbrev}' "$p" | grep -q '^ii' || fail "$p is not installed"
  dpkg -L "$p" >> "$work/files.txt"
done
sort -u -o "$work/files.txt" "$work/files.txt"

echo "=== the shipped examples built against the installed files ==="
text_version=$(sed -n -E 's/^set\(SATLINK_VERSION_TEXT_VERSION "([0-9.]+)"\).*/\1/p' "$root/CMakeLists.txt")
[ -n "$text_version" ] || fail "no SATLINK_VERSION_TEXT_VERSION in CMakeLists.txt"
for f in satlink.7 sattervo.ini.5; do
  dpkg -S "/usr/share/man/man${f##*.}/$f.gz" | grep -q '^libsatlink-dev' || fail "$f is not in libsatlink-dev"
done
dpkg -S /usr/share/man/pt_BR/man1/satlink.1.gz > /dev/null || fail "the Portuguese satlink(1) is not under pt_BR"
cp -r /usr/share/doc/libsatlink-dev/examples "$work/src"
for arch in x86_64 i386; do
  if [ "$arch" = i386 ]; then
    make_args=(CC="gcc -m32" PKG_CONFIG="env PKG_CONFIG_LIBDIR=/usr/lib/i386-linux-gnu/pkgconfig:/usr/share/pkgconfig pkg-config")
    cmake_args=(-DCMAKE_TOOLCHAIN_FILE=/usr/share/satlink/cmake/i386.cmake)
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
  # The library's version text, the one the applications know (fixed in
  # CMakeLists.txt, whatever the package's version).
  grep -qF "Versão: $text_version gerada em" "$work/run.out" || fail "$exe: the library's version text does not say $text_version"
done

echo "=== autopkgtest: debian/tests against the installed packages ==="
mkdir -p "$work/autopkgtest"
AUTOPKGTEST_TMP=$work/autopkgtest "$root/debian/tests/examples" > "$work/autopkgtest.log" 2>&1 \
  || { cat "$work/autopkgtest.log" >&2; fail "debian/tests/examples"; }
tail -n 1 "$work/autopkgtest.log"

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

echo "=== the hub's state folder and service ==="
getent passwd satlink-hub > /dev/null || fail "the hub's system user was not created"
[ "$(stat -c '%U %a' /var/lib/satlink-hub)" = "satlink-hub 700" ] \
  || fail "/var/lib/satlink-hub: $(stat -c '%U %a' /var/lib/satlink-hub), expected satlink-hub 700"
if ! systemd-analyze security --offline=yes --threshold=20 /usr/lib/systemd/system/satlink-hub.service > "$work/security.txt" 2>&1; then
  cat "$work/security.txt" >&2
  fail "the hub's unit is exposed above 2.0"
fi
tail -n 1 "$work/security.txt"
# satlink-tools_<version>+b1, its files the same: an upgrade as a binNMU brings it.
upgrade=$work/satlink-tools_${version}+b1_amd64.deb
dpkg-deb -R "$SATLINK_PACKAGES_DIR/satlink-tools_${version}_amd64.deb" "$work/upgrade"
sed -i -e "s/^Version: .*/Version: ${version}+b1/" -e "s/^Source: .*/Source: satlink ($version)/" "$work/upgrade/DEBIAN/control"
dpkg-deb --root-owner-group -b "$work/upgrade" "$upgrade" > /dev/null
in_service_namespace --service-steps "$work" "$upgrade" "$SATLINK_PACKAGES_DIR/satlink-tools_${version}_amd64.deb"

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

# The hub's journal and activation code stay for the administrator; this
# test's own go.
[ -f /var/lib/satlink-hub/codigo ] || [ ! -e "$work/service-ran" ] || fail "the purge took the hub's state"
rm -rf /var/lib/satlink-hub
[ ! -e /etc/systemd/system/multi-user.target.wants/satlink-hub.service ] || fail "the purge left the hub enabled"

echo "Package test passed: $(ls "$SATLINK_PACKAGES_DIR"/*.deb | wc -l) packages (debug symbols included) built twice the same, installed, used, upgraded and purged."
