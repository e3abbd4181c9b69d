#!/usr/bin/env bash
# Installs what is missing, builds every flavour and runs every test: host
# unit tests, the same under the sanitizers (host-asan), the linux-i386 tests
# (through qemu-i386 where the kernel refuses 32-bit programs), the win64-test
# tests under wine64 and the end-to-end suite against the Linux runner, the
# win64-test runner and devrunner.exe, the product (under 32-bit wine where the
# kernel runs 32-bit programs; elsewhere its cases are skipped, saying why).
# The win32 unit tests are built only. The fuzz harnesses (clang) run a few
# seconds each on their seeds.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

bash scripts/setup.sh

# host first: the linux-i386 build makes its firmware images with host's devkit.
for preset in host linux-i386 win64-test win32 host-asan; do
  echo "== building $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
done

# One ctest run over the three flavours that can run here, so that one
# summary closes the output.
mkdir -p build/all
cat > build/all/CTestTestfile.cmake <<CTEST
subdirs("$root/build/host" "$root/build/host-asan" "$root/build/linux-i386" "$root/build/win64-test")
CTEST

# The fuzz harnesses keep building and their seeds keep passing: a few
# seconds each, before the one ctest summary that closes the output.
echo "== fuzzing each harness briefly"
bash scripts/fuzz.sh --seconds 3

# Keep one wine server alive across the many short wine64 runs.
export WINEPREFIX=${DEVRUNNER_CACHE:-/var/cache/devrunner}/wine
/usr/lib/wine/wineserver -p 60 || true

echo "== testing"
ctest --test-dir build/all --output-on-failure -j "$(nproc)" --timeout 600
