#!/usr/bin/env bash
# Installs every Debian package the project needs to build, test and benchmark.
# Idempotent and quiet when everything is already present.
# `install-deps.sh windows` also installs what scripts/build-windows.sh needs to cross-build
# marvane.exe's libraries from Debian source packages, and enables the deb-src entries.
set -euo pipefail

packages=(
  # toolchain
  g++ cmake ninja-build ccache pkgconf git python3
  # libraries linked into marvane / devrelay
  libboost1.81-dev libboost-url1.81-dev libssl-dev libgnutls28-dev
  libnghttp2-dev libnghttp3-dev libngtcp2-dev libngtcp2-crypto-gnutls-dev zlib1g-dev libidn2-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev clang libclang-rt-14-dev
  curl openssl squid apache2 nghttp2-client nghttp2-proxy ngtcp2-server ngtcp2-client procps iproute2 iptables lsof
  chromium
  # installer: cross compiler, Wine, cabinet tool
  g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 wine64 gcab
)
windows_sources=/etc/apt/sources.list.d/marvane-deb-src.sources
need_update=0
if [ "${1:-}" = windows ]; then
  packages+=(
    libz-mingw-w64-dev dpkg-dev autoconf automake libtool m4 autopoint make perl
  )
  # apt-get source needs source indexes. The security suite is left out: its mirror here
  # serves no source files (404), so sources come from the point releases.
  if [ ! -f "$windows_sources" ]; then
    SUDO=""
    [ "$(id -u)" -ne 0 ] && SUDO="sudo"
    $SUDO tee "$windows_sources" >/dev/null <<'SRC'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
    need_update=1
  fi
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -eq 0 ] && [ $need_update -eq 0 ]; then exit 0; fi

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
[ ${#missing[@]} -eq 0 ] && exit 0
echo "install-deps: installing ${missing[*]}" >&2
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
# Services installed as a side effect are started by the tests themselves when needed.
for svc in squid apache2; do
  if command -v service >/dev/null 2>&1; then $SUDO service "$svc" stop >/dev/null 2>&1 || true; fi
done
