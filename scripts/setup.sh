#!/usr/bin/env bash
# Installs everything the four build flavours and their tests need on a Debian
# machine, as root. Safe to run again: it only does what is missing.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
cache=${DEVRUNNER_CACHE:-/var/cache/devrunner}

host_packages=(
  build-essential cmake ninja-build pkg-config dpkg-dev xz-utils
  g++-multilib g++-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix
  wine64 qemu-user
  googletest libgtest-dev libbenchmark-dev
  liblzma-dev libssl-dev liblz4-dev libelf-dev libdw-dev
  libcli11-dev nlohmann-json3-dev
  clang-14 libclang-rt-14-dev
  liblzma-dev:i386 libssl-dev:i386 libgtest-dev:i386
)

missing_packages() {
  local p
  for p in "${host_packages[@]}"; do
    dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q '^install ok installed' || echo "$p"
  done
}

ensure_i386() {
  dpkg --print-foreign-architectures | grep -qx i386 || dpkg --add-architecture i386
}

# apt-get source needs deb-src entries for the same archive as the binaries.
ensure_deb_src() {
  local list=/etc/apt/sources.list.d/devrunner-src.sources
  [ -f "$list" ] && return 0
  if grep -rqs '^Types:.*deb-src' /etc/apt/sources.list.d/ || grep -qs '^deb-src ' /etc/apt/sources.list; then
    return 0
  fi
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    sed 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources > "$list"
  else
    grep '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' > /etc/apt/sources.list.d/devrunner-src.list
    touch "$list"
  fi
  apt_updated=0
}

apt_updated=0
apt_update_once() {
  [ "$apt_updated" = 1 ] && return 0
  apt-get update -qq
  apt_updated=1
}

install_packages() {
  ensure_i386
  local missing
  missing=$(missing_packages)
  [ -z "$missing" ] && return 0
  apt_update_once
  echo "installing:" $missing
  local log
  log=$(mktemp)
  # shellcheck disable=SC2086
  if ! DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $missing >"$log" 2>&1; then
    cat "$log"
    exit 1
  fi
  rm -f "$log"
}

# liblzma for the Windows builds, cross-built from Debian's own source package.
build_mingw_liblzma() {
  local host=$1 prefix="$cache/liblzma-$1"
  [ -f "$prefix/lib/liblzma.a" ] && return 0
  local src="$cache/src"
  if [ ! -d "$src/xz" ]; then
    ensure_deb_src
    apt_update_once
    rm -rf "$src" && mkdir -p "$src"
    (cd "$src" && apt-get source -qq xz-utils >/dev/null)
    mv "$src"/xz-utils-*/ "$src/xz"
  fi
  local build="$cache/build-$host"
  rm -rf "$build" && mkdir -p "$build"
  echo "building liblzma for $host"
  if ! (cd "$build" && "$src/xz/configure" -q --host="$host" --prefix="$prefix" \
      --enable-static --disable-shared --disable-xz --disable-xzdec --disable-lzmadec \
      --disable-lzmainfo --disable-scripts --disable-doc --disable-nls --disable-lzma-links \
      --enable-decoders=lzma1,lzma2,arm,armthumb --enable-encoders= --enable-checks=crc32 \
      CC="$host-gcc-posix" && make -s -j"$(nproc)" && make -s install) >"$cache/liblzma-$host.log" 2>&1; then
    cat "$cache/liblzma-$host.log"
    exit 1
  fi
  rm -rf "$build"
}

# One wine prefix per machine, made once: its first start takes about a minute.
prepare_wine_prefix() {
  local prefix="$cache/wine"
  [ -f "$prefix/system.reg" ] && return 0
  mkdir -p "$prefix"
  WINEPREFIX="$prefix" WINEDEBUG=-all /usr/lib/wine/wine64 wineboot --init >/dev/null 2>&1 || true
  WINEPREFIX="$prefix" /usr/lib/wine/wineserver -w 2>/dev/null || true
}

# 32-bit wine runs devrunner.exe only where the kernel runs 32-bit programs;
# elsewhere it cannot even start, and the suite skips those cases.
kernel_runs_i386() {
  /lib/ld-linux.so.2 --help >/dev/null 2>&1
}

prepare_wine32() {
  if ! kernel_runs_i386; then
    echo "this kernel does not run 32-bit programs: no 32-bit wine"
    return 0
  fi
  if ! dpkg-query -W -f='${Status}\n' wine32:i386 2>/dev/null | grep -q '^install ok installed'; then
    apt_update_once
    echo "installing: wine32:i386"
    local log
    log=$(mktemp)
    if ! DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends wine32:i386 >"$log" 2>&1; then
      cat "$log"
      exit 1
    fi
    rm -f "$log"
  fi
  local prefix="$cache/wine32"
  [ -f "$prefix/system.reg" ] && return 0
  mkdir -p "$prefix"
  WINEARCH=win32 WINEPREFIX="$prefix" WINEDEBUG=-all /usr/lib/wine/wine wineboot --init >/dev/null 2>&1 || true
  WINEPREFIX="$prefix" /usr/lib/wine/wineserver -w 2>/dev/null || true
}

install_packages
mkdir -p "$cache"
build_mingw_liblzma i686-w64-mingw32
build_mingw_liblzma x86_64-w64-mingw32
prepare_wine_prefix
prepare_wine32
echo "set-up complete (cache: $cache)"
