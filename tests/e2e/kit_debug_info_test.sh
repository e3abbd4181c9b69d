#!/usr/bin/env bash
# The host build's part of the kit, installed into a temporary prefix: devkit
# without its debug information, which lies in bin/.debug/devkit.debug, where
# gdb finds it through devkit's debug link; installed twice, it stays so.
#
#   kit_debug_info_test.sh HOST_BUILD_DIR
set -euo pipefail

build=$(cd "$1" && pwd)
prefix=$(mktemp -d "${TMPDIR:-/tmp}/devkit-kit-debug.XXXXXX")
trap 'rm -rf "$prefix"' EXIT

fail() {
  echo "kit_debug_info_test: $*" >&2
  exit 1
}

has_debug_info() {
  readelf -S "$1" | grep -q '\.debug_info'
}

for round in first second; do
  cmake --install "$build" --prefix "$prefix" >/dev/null
  devkit=$prefix/bin/devkit
  ! has_debug_info "$devkit" || fail "$round install: bin/devkit keeps its debug information"
  [ -f "$prefix/bin/.debug/devkit.debug" ] || fail "$round install: no bin/.debug/devkit.debug"
  has_debug_info "$prefix/bin/.debug/devkit.debug" || fail "$round install: bin/.debug/devkit.debug holds no DWARF"
  size=$(stat -c %s "$devkit")
  [ "$size" -lt $((16 << 20)) ] || fail "$round install: bin/devkit has $size bytes"
  "$devkit" --version >/dev/null || fail "$round install: the installed devkit does not run"
  line=$(gdb -batch -ex "info line keygen_command.cpp:1" "$devkit" 2>&1)
  [[ $line == *"keygen_command.cpp"*"address"* ]] || fail "$round install: gdb finds no source lines: $line"
done
echo "kit_debug_info_test: devkit is installed with its debug information apart"
