#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Installs the Debian packages that building and testing satlink need, for
# both x86-64 and i386. Run as root it installs what is missing; otherwise it
# prints the apt-get line to run and fails.
set -euo pipefail

need_i386=${1:-yes}  # yes: everything the tests need (i386, clang, Chromium, packaging); no: the demo alone

# The library links zlib and iniparser only; the programs around it (simulator,
# command-line tool, hub) use CLI11, nlohmann-json, pugixml, cpp-httplib and
# SQLite; the tests add GoogleTest, clang (libFuzzer, ThreadSanitizer),
# Chromium (status pages) and the Debian packaging tools.
pkgs=(build-essential cmake g++ pkg-config libgtest-dev zlib1g-dev libiniparser-dev
  libcli11-dev nlohmann-json3-dev libpugixml-dev libcpp-httplib-dev libsqlite3-dev libbenchmark-dev)
pkgs+=(libmicrohttpd-dev)  # the hub's HTTP server: per-address limits, event-driven connections
if [ "$need_i386" = yes ]; then
  pkgs+=(g++-multilib libgtest-dev:i386 zlib1g-dev:i386 libiniparser-dev:i386
    libpugixml-dev:i386 libcpp-httplib-dev:i386 libsqlite3-dev:i386
    clang-14 libclang-rt-14-dev chromium chromium-driver python3-selenium
    debhelper dpkg-dev fakeroot lintian scdoc udev)
  # stress-ng: keeps every core busy while the timing-bound tests run
  pkgs+=(stress-ng)
  pkgs+=(curl)  # the package test runs satlink-hub(8)'s example, which calls the hub with curl
  pkgs+=(man-db bsdextrautils)  # the package test reads that example from the rendered page (man, col)
  pkgs+=(debootstrap)  # scripts/chroot_build.sh makes its bookworm chroot
  pkgs+=(libmicrohttpd-dev:i386)  # the hub's HTTP server, i386 build
  # the hub's central record (x86-64 only: libpq-dev has no i386 beside it)
  pkgs+=(libpq-dev)
  # i386 central record: the runtime co-installs; pq_i386 below unpacks the headers
  pkgs+=(libpq5:i386)
  # the chain's tests and scripts/chain.sh: a throw-away PostgreSQL
  pkgs+=(postgresql)
  # ... and a Prometheus scraping the hubs
  pkgs+=(prometheus)
fi
# scripts/format_check.sh: the version .clang-format was measured with.
if [ "$need_i386" = yes ]; then pkgs+=(clang-format-14); fi

# The i386 libpq headers, unpacked from Debian's libpq-dev:i386 into build/deps-i386.
pq_i386() {
  if [ "$need_i386" = yes ]; then "$(dirname "$0")/pq_i386.sh"; fi
}

missing=()
for p in "${pkgs[@]}"; do
  case "$p" in *:*) q=$p ;; *) q="$p:$(dpkg --print-architecture)" ;; esac
  if ! dpkg-query -W -f='${Status}' "$q" 2>/dev/null | grep -q 'install ok installed'; then
    # architecture-independent packages answer to their bare name
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then pq_i386; exit 0; fi

add_arch=""
if [ "$need_i386" = yes ] && ! dpkg --print-foreign-architectures | grep -qx i386; then
  add_arch="dpkg --add-architecture i386 && "
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "satlink needs these Debian packages: ${missing[*]}" >&2
  echo "Install them as root with:" >&2
  echo "  ${add_arch}apt-get update && apt-get install -y ${missing[*]}" >&2
  exit 1
fi

if [ -n "$add_arch" ]; then dpkg --add-architecture i386; fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -q
apt-get install -y -q --no-install-recommends "${missing[@]}"
pq_i386
