#!/usr/bin/env bash
# Cross-builds marvane.exe for Windows x86_64.
#
# 1. The libraries marvane.exe links (OpenSSL, nghttp2, nghttp3, libidn2, GMP, nettle, GnuTLS) are
#    built static from Debian source packages with the -posix mingw-w64 compilers into
#    build/windows-deps/prefix. Each library is stamped with its Debian version and the hash
#    of its recipe below; a stamped library is not built again, so a second run takes seconds.
#    A change of the toolchain (compiler, mingw headers, zlib, Boost) empties the prefix.
#    zlib comes from Debian's mingw package; Boost is header-only and shared with the host.
# 2. marvane.exe is built with the mingw-marvane preset (static, no console window) into
#    build/mingw-marvane/bin.
#
# Usage: scripts/build-windows.sh [--deps-only]
# Environment: JOBS (default 2). Builds run under `nice -n 19`.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

deps_only=0
[ "${1:-}" = --deps-only ] && deps_only=1

"$root/scripts/install-deps.sh" windows

jobs=${JOBS:-2}
host=x86_64-w64-mingw32
top=$root/build/windows-deps
prefix=$top/prefix
srcdir=$top/src
logdir=$top/logs
mkdir -p "$prefix" "$srcdir" "$logdir"

export CC=$host-gcc-posix CXX=$host-g++-posix AR=$host-ar RANLIB=$host-ranlib
export WINDRES=$host-windres STRIP=$host-strip
export PKG_CONFIG_LIBDIR=$prefix/lib/pkgconfig PKG_CONFIG_PATH=
unset CFLAGS CXXFLAGS CPPFLAGS LDFLAGS
NICE=(nice -n 19)

# OpenSSL reads its configuration, and on request certificates, from OPENSSLDIR. On Windows
# a path without a drive would be relative to the current drive, where any user may create
# directories; Program Files is writable by administrators only.
OSSL_DIR="C:/Program Files/Common Files/marvane/ssl"
# GnuTLS reads its system-wide priority settings from this file; by default it is
# /etc/gnutls/config, which Windows would resolve on the current drive.
GNUTLS_PRIORITY_FILE="C:/Program Files/Common Files/marvane/gnutls/config"

toolchain_key() {
  dpkg-query -W -f='${Package}=${Version}\n' gcc-mingw-w64-x86-64-posix \
    g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev binutils-mingw-w64-x86-64 \
    libz-mingw-w64-dev libboost1.81-dev 2>/dev/null | sort
  echo "opensslDir=$OSSL_DIR"
}

# The version (without epoch) of the source package apt would fetch now; a new Debian
# version triggers a rebuild.
src_version() {
  apt-get source --print-uris "$1" 2>/dev/null |
    sed -n "s/.* $1_\(.*\)\.dsc .*/\1/p" | head -1
}

# Fetches and unpacks (with the Debian patches) a fresh copy into $srcdir/$1-$2; prints it.
unpack() {
  local pkg=$1 ver=$2 dir=$srcdir/$1-$2
  (cd "$srcdir" &&
    { [ -f "${pkg}_$ver.dsc" ] || apt-get source --download-only -qq "$pkg" >/dev/null; } &&
    rm -rf "$dir" && dpkg-source -x "${pkg}_$ver.dsc" "$dir" >/dev/null) || return 1
  echo "$dir"
}

build_openssl() {
  # Configure puts the cross prefix in front of the tool names it takes from the environment.
  unset AR RANLIB WINDRES STRIP CC CXX
  ./Configure mingw64 no-shared no-module no-tests --cross-compile-prefix=$host- \
    CC=gcc-posix CXX=g++-posix --prefix="$prefix" --libdir=lib
  # The directories are compiled in; passing them to Configure would prefix them with the
  # install prefix.
  "${NICE[@]}" make -j"$jobs" build_libs "OPENSSLDIR=$OSSL_DIR" \
    "ENGINESDIR=$OSSL_DIR/engines-3" "MODULESDIR=$OSSL_DIR/ossl-modules"
  make install_dev "OPENSSLDIR=$OSSL_DIR" \
    "ENGINESDIR=$OSSL_DIR/engines-3" "MODULESDIR=$OSSL_DIR/ossl-modules"
}

build_nghttp2() {
  "${NICE[@]}" cmake -S . -B _build -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-toolchain.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib \
    -DENABLE_LIB_ONLY=ON -DENABLE_STATIC_LIB=ON -DENABLE_SHARED_LIB=OFF -DENABLE_DOC=OFF \
    -DENABLE_FAILMALLOC=OFF -DBUILD_TESTING=OFF -DHAVE_CLOCK_GETTIME=0
  "${NICE[@]}" cmake --build _build -j"$jobs"
  cmake --install _build
}

build_nghttp3() {
  "${NICE[@]}" cmake -S . -B _build -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-toolchain.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib \
    -DENABLE_LIB_ONLY=ON -DENABLE_STATIC_LIB=ON -DENABLE_SHARED_LIB=OFF -DBUILD_TESTING=OFF
  "${NICE[@]}" cmake --build _build -j"$jobs"
  cmake --install _build
}

build_libidn2() {
  # The Unicode tables it needs come from its own copy of libunistring's parts; no
  # iconv, no gettext, no command-line tool.
  "${NICE[@]}" ./configure --host=$host --prefix="$prefix" --libdir="$prefix/lib" \
    --enable-static --disable-shared --disable-nls --disable-doc \
    --without-libiconv-prefix --without-libunistring-prefix --disable-valgrind-tests
  "${NICE[@]}" make -j"$jobs" -C gl
  "${NICE[@]}" make -j"$jobs" -C unistring
  "${NICE[@]}" make -j"$jobs" -C lib
  make -C lib install
}

build_gmp() {
  # The Debian patches change the automake inputs (the dfsg tarball has no doc/).
  "${NICE[@]}" autoreconf -fi
  "${NICE[@]}" ./configure --host=$host --prefix="$prefix" --enable-static --disable-shared --disable-cxx
  "${NICE[@]}" make -j"$jobs"
  make install
}

build_nettle() {
  "${NICE[@]}" ./configure --host=$host --prefix="$prefix" --libdir="$prefix/lib" \
    --enable-static --disable-shared --disable-documentation --disable-openssl --enable-fat \
    CPPFLAGS="-I$prefix/include" LDFLAGS="-L$prefix/lib"
  "${NICE[@]}" make -j"$jobs"
  make install
}

build_gnutls() {
  # m4 files from a newer gettext than autopoint provides would break autoreconf.
  local stale
  stale=$(grep -rl gettext-0.20 m4/ || true)
  [ -z "$stale" ] || rm -f $stale
  GTKDOCIZE=true "${NICE[@]}" autoreconf -fi
  "${NICE[@]}" ./configure --host=$host --prefix="$prefix" --libdir="$prefix/lib" \
    --enable-static --disable-shared --with-included-libtasn1 --with-included-unistring \
    --without-p11-kit --without-idn --without-tpm --without-tpm2 --without-zlib \
    --without-brotli --without-zstd --disable-doc --disable-manpages --disable-tools \
    --disable-cxx --disable-tests --disable-guile --disable-libdane --disable-nls \
    --disable-maintainer-mode --with-system-priority-file="$GNUTLS_PRIORITY_FILE" \
    CPPFLAGS="-I$prefix/include" LDFLAGS="-L$prefix/lib"
  "${NICE[@]}" make -j"$jobs"
  make install
}

# Builds one library unless its stamp (source version, recipe, and the stamps of what it
# builds on) is present.
stamps=""
build_lib() {
  local pkg=$1 fn=$2 ver stamp dir t0
  shift 2
  ver=$(src_version "$pkg")
  [ -n "$ver" ] || { echo "build-windows: no source package for $pkg (deb-src missing?)" >&2; exit 1; }
  stamp=$(printf '%s\n' "$pkg=$ver" "$(declare -f "$fn")" "$@" | sha256sum | cut -c1-16)
  eval "stamp_$fn=$stamp"
  if [ -f "$prefix/.stamp-$pkg" ] && [ "$(cat "$prefix/.stamp-$pkg")" = "$stamp" ]; then
    return
  fi
  echo "build-windows: building $pkg $ver (log: ${logdir#$root/}/$pkg.log)" >&2
  t0=$(date +%s)
  dir=$(unpack "$pkg" "$ver") || exit 1
  if ! (cd "$dir" && "$fn") >"$logdir/$pkg.log" 2>&1; then
    echo "build-windows: $pkg failed; last lines of its log:" >&2
    tail -30 "$logdir/$pkg.log" >&2
    exit 1
  fi
  rm -rf "$dir"
  # Debug info in the autotools libraries quadruples their size and is of no use here.
  "$STRIP" -g "$prefix"/lib/*.a 2>/dev/null || true
  echo "$stamp" >"$prefix/.stamp-$pkg"
  echo "$pkg $ver $(( $(date +%s) - t0 ))s" | tee -a "$top/times.txt" >&2
}

deps_t0=$(date +%s)
key=$(toolchain_key | sha256sum | cut -c1-16)
if [ "$(cat "$prefix/.toolchain" 2>/dev/null)" != "$key" ]; then
  rm -rf "$prefix" && mkdir -p "$prefix"
  echo "$key" >"$prefix/.toolchain"
fi
build_lib openssl build_openssl
build_lib nghttp2 build_nghttp2
build_lib nghttp3 build_nghttp3
build_lib libidn2 build_libidn2
build_lib gmp build_gmp
build_lib nettle build_nettle "$stamp_build_gmp"
build_lib gnutls28 build_gnutls "$stamp_build_nettle" "$GNUTLS_PRIORITY_FILE"
# Boost is header-only and the same on every architecture; never add /usr/include itself.
mkdir -p "$prefix/include"
ln -sfn /usr/include/boost "$prefix/include/boost"
echo "build-windows: libraries ready in $(( $(date +%s) - deps_t0 ))s" >&2
[ $deps_only -eq 1 ] && exit 0

t0=$(date +%s)
export CCACHE_BASEDIR=$root CCACHE_NOHASHDIR=1
cmake --preset mingw-marvane -DMARVANE_WERROR=ON >/dev/null
"${NICE[@]}" cmake --build --preset mingw-marvane -j"$jobs" --target marvane
echo "build-windows: $root/build/mingw-marvane/bin/marvane.exe built in $(( $(date +%s) - t0 ))s" >&2
