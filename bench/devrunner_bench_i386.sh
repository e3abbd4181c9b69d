#!/usr/bin/env bash
# The benchmarks of the linux-i386 build, the 32-bit product's own figures:
#
#   bench/devrunner_bench_i386.sh [BENCHMARK-OPTION...]
#
# Where the kernel refuses 32-bit programs they could only run under
# qemu-i386, whose figures say nothing about the product: then this says so
# and runs nothing (exit code 0). BENCH names another executable.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
bench=${BENCH:-$root/build/linux-i386/bench/devrunner_bench}

if ! /lib/ld-linux.so.2 --help >/dev/null 2>&1; then
  echo "not run: this kernel refuses 32-bit programs, and timings under qemu-i386 mean nothing" >&2
  exit 0
fi
if [ ! -x "$bench" ]; then
  echo "$bench is missing: cmake --preset linux-i386 && cmake --build --preset linux-i386 --target devrunner_bench" >&2
  exit 1
fi
exec "$bench" "$@"
