#!/usr/bin/env bash
# Installs the firmware developer's kit into PREFIX: builds what it needs of
# the host, linux-i386 and win32 flavours (configuring a missing one), then
# installs each flavour's part into the same prefix. See README.md, "The kit".
#
#   scripts/install-kit.sh PREFIX
set -euo pipefail

[ $# = 1 ] || { echo "usage: $0 PREFIX" >&2; exit 2; }
prefix=$1
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

# host first: the 32-bit flavours make their firmware with host's devkit.
for step in host:devkit linux-i386:devrunner win32:devrunner; do
  flavour=${step%%:*}
  [ -f "build/$flavour/CMakeCache.txt" ] || cmake --preset "$flavour" >/dev/null
  cmake --build --preset "$flavour" --target "${step#*:}"
done
for flavour in host linux-i386 win32; do
  cmake --install "build/$flavour" --prefix "$prefix"
done
