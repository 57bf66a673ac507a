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
  # ... and a Prometheus scraping the hubs (promtool checks the rules file)
  pkgs+=(prometheus)
  # the central record's TLS test makes a throw-away CA with openssl(1)
  pkgs+=(openssl)
fi
# scripts/format_check.sh: the version .clang-format was measured with.
if [ "$need_i386" = yes ]; then pkgs+=(clang-format-14); fi

# The extrato (extrato/): QR codes and barcodes, PDF and PNG, CUPS queues.
# Debian's libzint cannot be installed for i386 beside x86-64 (its runtime
# package is not Multi-Arch: same): zint_i386 below unpacks its i386 package
# for the i386 build instead.
pkgs+=(libzint-dev)        # QR codes and Code 128
pkgs+=(libcairo2-dev)      # PDF and PNG drawing
pkgs+=(libpango1.0-dev)    # text on the PDF and PNG
pkgs+=(libcups2-dev)       # raw jobs to CUPS queues
pkgs+=(fonts-dejavu-core)  # the monospaced font of the PDF and PNG
if [ "$need_i386" = yes ]; then
  pkgs+=(zbar-tools)       # extrato tests: a real barcode reader
  pkgs+=(poppler-utils)    # extrato tests: pdftotext
  pkgs+=(cups)             # extrato tests: a throw-away cupsd
  pkgs+=(libcairo2-dev:i386)    # i386 extrato: PDF and PNG drawing
  pkgs+=(libpango1.0-dev:i386)  # i386 extrato: text on the PDF and PNG
  pkgs+=(libcups2-dev:i386)     # i386 extrato: raw jobs to CUPS queues
  pkgs+=(libpng16-16:i386)      # i386 extrato: what the unpacked libzint links
fi

# The i386 libpq headers, unpacked from Debian's libpq-dev:i386 into build/deps-i386.
pq_i386() {
  if [ "$need_i386" = yes ]; then "$(dirname "$0")/pq_i386.sh"; fi
}

# The i386 libzint, unpacked from Debian's package into build/deps-i386.
zint_i386() {
  if [ "$need_i386" = yes ]; then "$(dirname "$0")/zint_i386.sh"; fi
}

missing=()
for p in "${pkgs[@]}"; do
  case "$p" in *:*) q=$p ;; *) q="$p:$(dpkg --print-architecture)" ;; esac
  if ! dpkg-query -W -f='${Status}' "$q" 2>/dev/null | grep -q 'install ok installed'; then
    # architecture-independent packages answer to their bare name
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then zint_i386; pq_i386; exit 0; fi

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
# Another apt or dpkg (an unattended upgrade, a second shell) may hold the
# package manager's locks for a while: wait for them, up to ten minutes,
# instead of failing at once.
lock_wait=600
apt_opts=(-o "DPkg::Lock::Timeout=$lock_wait")
# apt-get update gives up at once on the lists' lock: try again until the
# same bound has passed.
update_until=$(($(date +%s) + lock_wait))
until apt-get "${apt_opts[@]}" update -q; do
  if [ "$(date +%s)" -ge "$update_until" ]; then
    echo "apt-get update falhou por $lock_wait s; outro gerenciador de pacotes segura o bloqueio?" >&2
    exit 1
  fi
  echo "apt-get update falhou; nova tentativa em 10 s" >&2
  sleep 10
done
apt-get "${apt_opts[@]}" install -y -q --no-install-recommends "${missing[@]}"
zint_i386
pq_i386
