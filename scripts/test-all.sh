#!/usr/bin/env bash
# Installs what is missing, builds every flavour and runs every test: host
# unit tests, the same under the sanitizers (host-asan), the linux-i386 tests
# (through qemu-i386 where the kernel refuses 32-bit programs), the win64-test
# tests under wine64 and the end-to-end suite against the Linux runner, the
# win64-test runner and devrunner.exe, the product (under 32-bit wine; where the
# kernel refuses 32-bit programs, its 32-bit processes run under qemu-i386).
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

# One wine server per prefix for the whole run: each of the many short wine
# runs then finds it instead of starting its own. Where the kernel refuses
# 32-bit programs, devrunner.exe runs in a 64-bit prefix of its own (see
# scripts/wine32-run), whose 64-bit server runs natively too.
cache=${DEVRUNNER_CACHE:-/var/cache/devrunner}
wine_prefixes=("$cache/wine")
/lib/ld-linux.so.2 --help >/dev/null 2>&1 || wine_prefixes+=("$cache/wine32-on-64")

start_wineservers() {
  local prefix
  for prefix in "${wine_prefixes[@]}"; do
    WINEPREFIX=$prefix /usr/lib/wine/wineserver -p || true
  done
}

# wineserver -k ends every process the server knows; an emulated process that
# never reached it (one stuck in its start) would outlive it, so it is ended
# here, by its PID.
stop_wineservers() {
  local prefix exe pid
  for prefix in "${wine_prefixes[@]}"; do
    WINEPREFIX=$prefix /usr/lib/wine/wineserver -k 2>/dev/null || true
  done
  for exe in /proc/[0-9]*/exe; do
    [ "$(readlink "$exe" 2>/dev/null)" = "$cache/qemu-i386" ] || continue
    pid=${exe#/proc/}
    kill -KILL "${pid%/exe}" 2>/dev/null || true
  done
}

trap stop_wineservers EXIT
start_wineservers
# wine-run takes the 64-bit prefix from here; wine32-run always chooses its own.
export WINEPREFIX=$cache/wine

echo "== testing"
results=$root/build/all/results.xml
status=0
ctest --test-dir build/all --output-on-failure -j "$(nproc)" --timeout 600 --output-junit "$results" || status=$?

# How many end-to-end cases each runner ran, so that a runner whose cases all
# skipped cannot hide in the total; then the total as the closing line.
count_results() {  # count_results NAME-PATTERN: "passed failed skipped"
  grep -o "<testcase name=\"$1[^\"]*\"[^>]* status=\"[a-z]*\"" "$results" |
    awk '/status="run"/ { p++ } /status="fail"/ { f++ } /status="notrun"/ { s++ } END { print p+0, f+0, s+0 }'
}
for runner in linux-i386 win32 win64-test; do
  read -r passed failed skipped < <(count_results "e2e\\.$runner\\.")
  echo "end-to-end cases against the $runner runner: $passed ran and passed, $failed failed, $skipped skipped"
done
read -r passed failed skipped < <(count_results "")
echo "all: $passed passed, $failed failed, $skipped skipped"
exit "$status"
