#!/usr/bin/env bash
# Start to entry of the Linux runner as a whole process: the time from
# starting `devrunner -fw Dev1` until the firmware's entry runs, for a
# firmware of 1 MiB of code (x86 code from an installed program) stored as
# LZ. The firmware's entry ends the process at once (exit system call), so
# the time of a run is the runner's start, the container's checks, the load
# and the entry call. A trivial 32-bit program built the same way (gcc -m32,
# linked as the runner is) is timed beside it: its time is what any process
# start costs here.
#
#   bench/start_to_entry.sh [RUNS]
#
# RUNS (default 50) runs of each; the medians are printed. DEVKIT and RUNNER
# name the programs (by default the host build's devkit and the linux-i386
# build's runner); MIB the code size (default 1); LZ_OR_XZ lz or xz.
#
# Where the kernel refuses 32-bit programs (`/lib/ld-linux.so.2 --help`
# fails) the runner would run under qemu-i386 and the figures would mean
# nothing: the script says so and skips, with exit code 0. START_TO_ENTRY_QEMU=1
# runs it there all the same, to check that the script works.
#
# START_TO_ENTRY_TWIN=1 times the host build's 64-bit runner instead, beside a
# trivial 64-bit program, on any kernel. That twin cannot execute 32-bit
# firmware: its entry call ends at once like a fault inside the firmware, and
# what it then reports (the log line, device_crash.txt) is timed too, so its
# figure bounds the runner's start to entry from above.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
devkit=${DEVKIT:-$root/build/host/tools/devkit/devkit}
twin=${START_TO_ENTRY_TWIN:-0}
if [ "$twin" = 1 ]; then
  runner=${RUNNER:-$root/build/host/src/app/devrunner}
  word_size=()
  what="the 64-bit twin (an upper bound: its fault report at the entry included), trivial 64-bit program"
else
  runner=${RUNNER:-$root/build/linux-i386/src/app/devrunner}
  word_size=(-m32)
  what="runner, trivial 32-bit program"
fi
runs=${1:-50}
mib=${MIB:-1}
format=${LZ_OR_XZ:-lz}

emulator=()
if [ "$twin" != 1 ] && ! /lib/ld-linux.so.2 --help >/dev/null 2>&1; then
  if [ "${START_TO_ENTRY_QEMU:-0}" != 1 ]; then
    echo "start_to_entry: skipped: this kernel does not run 32-bit programs (/lib/ld-linux.so.2 --help fails);"
    echo "start_to_entry: under qemu-i386 the times would mean nothing. START_TO_ENTRY_TWIN=1 times the 64-bit twin."
    exit 0
  fi
  emulator=(qemu-i386)
  echo "start_to_entry: under qemu-i386 (START_TO_ENTRY_QEMU=1): these times mean nothing" >&2
fi
for program in "$devkit" "$runner"; do
  if [ ! -x "$program" ]; then
    echo "start_to_entry: $program is not built" >&2
    exit 2
  fi
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The firmware: an entry that ends the process, and 1 MiB of code behind it.
code_source=$(command -v cmake || command -v bash)
cat >"$work/fw.S" <<EOF
  .text
  .globl device_main
device_main:
  movl \$1, %eax
  xorl %ebx, %ebx
  int \$0x80
  .section .rodata
  .globl device_bulk
device_bulk:
  .incbin "$code_source", 4096, $((mib << 20))
EOF
gcc -m32 -c "$work/fw.S" -o "$work/fw.o"
"$devkit" image "$work/fw.o" -o "$work/fw.img" "--$format" --keys "$root/keys/dev" \
  --code-size $(((mib << 20) + 65536)) >/dev/null
"$devkit" container "$work/device.bin" --base "$work/fw.img" --full --code-size $(((mib << 20) + 65536)) >/dev/null
mkdir -p "$work/base/Runner" "$work/base/Dev1"
cp "$runner" "$work/base/Runner/devrunner"

# The trivial program, linked as the runner is (static when the runner is).
echo 'int main(void) { return 0; }' >"$work/trivial.c"
static=()
if file -L "$runner" 2>/dev/null | grep -q 'statically linked'; then static=(-static); fi
gcc "${word_size[@]}" -O2 "${static[@]}" "$work/trivial.c" -o "$work/trivial"

# Median of `runs` runs of a command, in milliseconds.
median_ms() {
  local times=() start end
  for _ in $(seq "$runs"); do
    cp "$work/device.bin" "$work/base/Dev1/device.bin"
    start=$(date +%s%N)
    "$@" >/dev/null 2>&1 || true
    end=$(date +%s%N)
    times+=($(((end - start) / 1000)))
  done
  printf '%s\n' "${times[@]}" | sort -n | awk '{ t[NR] = $1 } END { m = t[int((NR + 1) / 2)]; printf "%.2f", m / 1000 }'
}

# One run first, to check that the entry is reached: the runner's own exit
# code is 0 after a firmware that returns, and the entry's exit says 0 too;
# a load that fails reports it in the log. The twin's only error is the fault
# of its entry call.
log=$work/base/Dev1/device_log.txt
entry_fault="Error in Main. Exit with exception."
cp "$work/device.bin" "$work/base/Dev1/device.bin"
(cd "$work/base" && "${emulator[@]}" ./Runner/devrunner -fw Dev1 -uselogfile) || {
  echo "start_to_entry: the runner did not reach the entry:" >&2
  cat "$log" >&2 2>/dev/null || true
  exit 1
}
errors=$(grep "Error" "$log" 2>/dev/null || true)
if [ "$twin" = 1 ]; then
  if ! grep -qF "$entry_fault" <<<"$errors"; then
    echo "start_to_entry: the twin did not reach the entry:" >&2
    cat "$log" >&2 2>/dev/null || true
    exit 1
  fi
  errors=$(grep -vF "$entry_fault" <<<"$errors" || true)
fi
if [ -n "$errors" ]; then
  echo "start_to_entry: the runner reported an error:" >&2
  cat "$log" >&2
  exit 1
fi

cd "$work/base"
runner_ms=$(median_ms "${emulator[@]}" ./Runner/devrunner -fw Dev1)
trivial_ms=$(median_ms "${emulator[@]}" "$work/trivial")
echo "start to entry, $mib MiB $format firmware, median of $runs ($what): $runner_ms ms, $trivial_ms ms"
