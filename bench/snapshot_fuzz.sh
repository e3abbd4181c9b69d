#!/usr/bin/env bash
# Snapshot boots against whole boots, a whole-program measure: times BOOTS
# normal boots of the container as processes (the median), then lets
# afl-fuzz (Debian's afl++) drive the Linux runner's snapshot boots of it
# for FUZZ_SECONDS, and prints afl-fuzz's runs per second (fuzzer_stats'
# execs_per_sec) beside the boots per second that a fuzzer starting the
# runner for every input would get.
#
#   bench/snapshot_fuzz.sh [CONTAINER WINDOW [SEED-FILE]]
#
# CONTAINER and WINDOW (DEVRUNNER_FUZZ's value) default to the fuzz demo of
# the host build's firmware manifest and its record, whose bytes are then
# the seed; the container is booted once before, so that the snapshot is of
# a normal boot. RUNNER names the runner (the linux-i386 build's by
# default), FUZZ_SECONDS (default 10), BOOTS (default 5), POWER_CUT=1 fuzzes with
# power cuts (the seed then begins with three zero bytes). Where the kernel
# refuses 32-bit programs nothing here means anything, and it says so.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
runner=$(realpath "${RUNNER:-$root/build/linux-i386/src/app/devrunner}")
seconds=${FUZZ_SECONDS:-10}
boots=${BOOTS:-5}
container=${1:-$(sed -n 's/^container\.fuzz-demo=//p' "$root/build/host/firmware-manifest.txt" 2>/dev/null)}
window=${2:-nvol+0x100:64}
seed_file=${3:-}
if [ -z "$container" ] || [ ! -f "$container" ]; then
  echo "no container given and none in build/host/firmware-manifest.txt" >&2
  exit 2
fi
if ! /lib/ld-linux.so.2 --help >/dev/null 2>&1; then
  echo "this kernel refuses 32-bit programs: under qemu-i386 the figures would mean nothing" >&2
  exit 0
fi
command -v afl-fuzz >/dev/null || { echo "afl-fuzz is missing: run scripts/setup.sh" >&2; exit 2; }

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/bin" "$scratch/dev" "$scratch/seeds"
cp "$runner" "$scratch/bin/devrunner"
cp "$container" "$scratch/dev/device.bin"
"$scratch/bin/devrunner" -fw dev -timeout 10 >/dev/null 2>&1 || { echo "the container does not boot" >&2; exit 1; }
cp "$scratch/dev/device.bin" "$scratch/booted.bin"

boot_seconds() {
  cp "$scratch/booted.bin" "$scratch/dev/device.bin"
  local start=$EPOCHREALTIME
  "$scratch/bin/devrunner" -fw dev -timeout 10 >/dev/null 2>&1 || true
  awk -v start="$start" -v end="$EPOCHREALTIME" 'BEGIN { print end - start }'
}
times=$(for _ in $(seq "$boots"); do boot_seconds; done)
boot=$(sort -g <<<"$times" | awk '{ all[NR] = $1 } END { print all[int((NR + 1) / 2)] }')
cp "$scratch/booted.bin" "$scratch/dev/device.bin"

variables=(DEVRUNNER_FUZZ="$window")
head=""
if [ "${POWER_CUT:-0}" = 1 ]; then
  variables+=(DEVRUNNER_FUZZ_POWER_CUT=1)
  head='\0\0\0'
fi
if [ -n "$seed_file" ]; then
  cp "$seed_file" "$scratch/seeds/seed"
else
  printf "${head}FZRC\\002\\001hi" >"$scratch/seeds/seed"
fi
env AFL_NO_UI=1 AFL_SKIP_CPUFREQ=1 AFL_I_DONT_CARE_ABOUT_MISSING_CRASHES=1 AFL_NO_AFFINITY=1 "${variables[@]}" \
  afl-fuzz -i "$scratch/seeds" -o "$scratch/findings" -t 1000 -V "$seconds" -- "$scratch/bin/devrunner" -fw dev \
  >"$scratch/afl-output.txt" 2>&1 || { tail -20 "$scratch/afl-output.txt" >&2; exit 1; }
stats="$scratch/findings/default/fuzzer_stats"
runs=$(sed -n 's/^execs_per_sec *: *//p' "$stats")
done_runs=$(sed -n 's/^execs_done *: *//p' "$stats")

awk -v boot="$boot" -v runs="$runs" -v done_runs="$done_runs" -v boots="$boots" -v seconds="$seconds" \
    -v name="$(basename "$container")" -v cut="${POWER_CUT:-0}" 'BEGIN {
  printf "snapshot boots of %s%s under afl-fuzz, %d s\n", name, cut == 1 ? " with power cuts" : "", seconds
  printf "one normal boot as a process (median of %d): %.2f ms, %.0f boots/s\n", boots, boot * 1000, 1 / boot
  printf "afl-fuzz:                                   %d runs, %.0f runs/s\n", done_runs, runs
  printf "ratio:                                      %.1f\n", runs * boot
}'
