#!/usr/bin/env bash
# Installs everything the four build flavours and their tests need on a Debian
# machine, as root. Safe to run again: it only does what is missing.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
cache=${DEVRUNNER_CACHE:-/var/cache/devrunner}

host_packages=(
  build-essential cmake ninja-build pkg-config dpkg-dev xz-utils
  g++-multilib g++-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix
  wine64 qemu-user gdb
  googletest libgtest-dev libbenchmark-dev
  liblzma-dev libssl-dev liblz4-dev libelf-dev libdw-dev
  libcli11-dev nlohmann-json3-dev
  softhsm2 libp11-kit-dev
  clang-14 libclang-rt-14-dev
  gcovr
  afl++
  libzydis-dev
  slurmctld slurmd slurm-client munge
  liblzma-dev:i386 libssl-dev:i386 libgtest-dev:i386
  libbenchmark-dev:i386 liblz4-dev:i386 libelf-dev:i386 libdw-dev:i386
  wine32:i386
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

kernel_runs_i386() {
  /lib/ld-linux.so.2 --help >/dev/null 2>&1
}

# Where the kernel runs 32-bit programs, devrunner.exe runs under plain 32-bit
# wine in a win32 prefix.
prepare_native_wine32() {
  local prefix="$cache/wine32"
  [ -f "$prefix/system.reg" ] && return 0
  mkdir -p "$prefix"
  WINEARCH=win32 WINEPREFIX="$prefix" WINEDEBUG=-all /usr/lib/wine/wine wineboot --init >/dev/null 2>&1 || true
  WINEPREFIX="$prefix" /usr/lib/wine/wineserver -w 2>/dev/null || true
}

# Debian 12's qemu-user (7.2) treats MAP_FIXED_NOREPLACE as a hint, and every
# wine process then spends minutes reserving its address space; 8.1 and later
# do not.
qemu_new_enough() {
  local major minor
  read -r major minor < <("$1" --version 2>/dev/null | sed -n 's/^qemu-i386 version \([0-9]*\)\.\([0-9]*\).*/\1 \2/p')
  [ -n "${minor:-}" ] || return 1
  [ "$major" -gt 8 ] || { [ "$major" -eq 8 ] && [ "$minor" -ge 1 ]; }
}

# The archive the machine already uses, for its backports suite: added to a
# private apt configuration only, so that the system's sources stay as they are.
debian_archive() {
  apt-get indextargets --format '$(REPO_URI) $(CODENAME) $(TARGET_OF)' 2>/dev/null |
    awk -v c="$1" '$2 == c && $3 == "deb" { print $1; exit }'
}

fetch_backports_qemu() {
  qemu_new_enough "$cache/qemu-i386" && return 0
  local codename archive apt_dir
  codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
  archive=$(debian_archive "$codename")
  if [ -z "$archive" ]; then
    echo "no $codename archive in the apt sources: cannot fetch qemu-i386 from $codename-backports" >&2
    exit 1
  fi
  apt_dir="$cache/apt-backports"
  rm -rf "$apt_dir"
  mkdir -p "$apt_dir/parts" "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$apt_dir/download"
  printf 'Types: deb\nURIs: %s\nSuites: %s-backports\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n' \
    "$archive" "$codename" > "$apt_dir/parts/backports.sources"
  local apt_options=(-o Dir::Etc::SourceList=/dev/null -o Dir::Etc::SourceParts="$apt_dir/parts"
                     -o Dir::State::Lists="$apt_dir/lists" -o Dir::Cache="$apt_dir/cache"
                     -o APT::Architectures::=amd64 -o APT::Sandbox::User=root)
  echo "fetching qemu-i386 from $codename-backports"
  if ! (apt-get "${apt_options[@]}" update -qq &&
        cd "$apt_dir/download" && apt-get "${apt_options[@]}" download -qq "qemu-user/$codename-backports") \
        >"$apt_dir/log" 2>&1; then
    cat "$apt_dir/log"
    exit 1
  fi
  dpkg-deb --fsys-tarfile "$apt_dir"/download/qemu-user_*.deb | tar -xOf - ./usr/bin/qemu-i386 > "$cache/qemu-i386.new"
  chmod 755 "$cache/qemu-i386.new"
  mv -f "$cache/qemu-i386.new" "$cache/qemu-i386"
  rm -rf "$apt_dir"
  qemu_new_enough "$cache/qemu-i386" || { echo "$cache/qemu-i386 is older than 8.1" >&2; exit 1; }
}

# The trap-number shim, rebuilt whenever its source differs from the one it
# was built from.
build_trap_shim() {
  local source="$here/w32trapfix.c"
  [ -f "$cache/w32trapfix.so" ] && cmp -s "$source" "$cache/w32trapfix.c" && return 0
  echo "building the trap-number shim"
  gcc -m32 -O2 -Wall -Wextra -fPIC -shared -fno-stack-protector -o "$cache/w32trapfix.so.new" "$source" -ldl
  mv -f "$cache/w32trapfix.so.new" "$cache/w32trapfix.so"
  cp "$source" "$cache/w32trapfix.c"
}

# A 64-bit prefix of its own, made only now that wine32 is installed: one made
# before would lack the 32-bit half.
prepare_emulated_wine32() {
  fetch_backports_qemu
  build_trap_shim
  local prefix="$cache/wine32-on-64"
  [ -f "$prefix/system.reg" ] && return 0
  echo "creating the wine prefix for devrunner.exe (a minute or two)"
  rm -rf "$prefix"
  timeout -k 10 900 "$here/wine32-run" wineboot --init >/dev/null 2>&1 || true
  # The server writes the prefix's registry as it ends; a helper process that
  # hangs under emulation must not hold set-up up.
  WINEPREFIX="$prefix" timeout 300 /usr/lib/wine/wineserver -w 2>/dev/null ||
    WINEPREFIX="$prefix" /usr/lib/wine/wineserver -k 2>/dev/null || true
  [ -f "$prefix/system.reg" ] || { echo "could not create $prefix" >&2; exit 1; }
}

install_packages
mkdir -p "$cache"
build_mingw_liblzma i686-w64-mingw32
build_mingw_liblzma x86_64-w64-mingw32
prepare_wine_prefix
if kernel_runs_i386; then
  prepare_native_wine32
else
  prepare_emulated_wine32
fi
echo "set-up complete (cache: $cache)"
