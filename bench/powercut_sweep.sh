#!/usr/bin/env bash
# The power-cut sweep against the boots it is made of, a whole-program
# measure: times BOOTS normal boots of the container (the median), runs
# `devkit powercut` over it RUNS times with --own-boots (a start of the
# runner per cut point) and RUNS times as it is (the Linux runner's cut
# points booted from a snapshot where they can be), and prints each
# sweep's time × its jobs (the median) against its cut points × one boot.
# A ratio near 1 means that a cut point costs the boot of its cut image and
# little more; through snapshots, a fork and the firmware's own run.
#
#   bench/powercut_sweep.sh [CONTAINER [DEVKIT-POWERCUT-OPTION...]]
#
# CONTAINER defaults to the careful counter container of the host build's
# firmware manifest (counter-careful-1mib is the same counter with about
# 1 MiB of code). DEVKIT and RUNNER name the programs (by default the
# host build's devkit and the linux-i386 build's runner); LAUNCHER starts
# the runner (scripts/wine32-run for devrunner.exe, which boots every point
# on its own either way; by default qemu-i386 where the kernel refuses
# 32-bit programs); JOBS (default 1), BOOTS (default 5) and RUNS (default
# 5). The sweep's time is the whole of devkit's run, its recording run
# included. With more jobs the ratio also holds how well the
# machine runs that many boots at once, which under wine, whose one server
# every process talks to, is far from that many times one boot. A sweep
# that finds bricked devices (exit code 3) or cut points not reached (4)
# still measures; devkit's progress and refusals go to standard error.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
devkit=${DEVKIT:-$root/build/host/tools/devkit/devkit}
runner=$(realpath "${RUNNER:-$root/build/linux-i386/src/app/devrunner}")
jobs=${JOBS:-1}
boots=${BOOTS:-5}
runs=${RUNS:-5}
container=${1:-$(sed -n 's/^container\.counter-careful=//p' "$root/build/host/firmware-manifest.txt" 2>/dev/null)}
[ $# -gt 0 ] && shift
if [ -z "$container" ]; then
  echo "no container given and none in build/host/firmware-manifest.txt" >&2
  exit 2
fi
launcher=${LAUNCHER:-}
if [ -z "$launcher" ] && [[ "$runner" != *.exe ]] && ! /lib/ld-linux.so.2 --help >/dev/null 2>&1; then
  launcher=qemu-i386
fi

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# One boot as the sweep boots a cut image: the runner in its own bin folder,
# a fresh copy of the container in dev.
mkdir -p "$scratch/bin"
cp "$runner" "$scratch/bin/"
boot_seconds() {
  rm -rf "${scratch:?}/dev"
  mkdir -p "$scratch/dev"
  cp "$container" "$scratch/dev/device.bin"
  # bash's own clock: a date process on either side would count as boot.
  local start=$EPOCHREALTIME end
  if ! ${launcher:+"$launcher"} "$scratch/bin/$(basename "$runner")" -fw dev -timeout 10 >/dev/null 2>&1; then
    echo "a normal boot of $container failed" >&2
    exit 1
  fi
  end=$EPOCHREALTIME
  awk -v start="$start" -v end="$end" 'BEGIN { print end - start }'
}
boot=$(for _ in $(seq "$boots"); do boot_seconds; done | sort -g | awk '{ all[NR] = $1 } END { print all[int((NR + 1) / 2)] }')

launcher_option=()
[ -n "${LAUNCHER:-}" ] && launcher_option=(--launcher "$LAUNCHER")
points=""
# One sweep's seconds; its cut points in $points.
sweep_seconds() {
  local start=$EPOCHREALTIME json
  json=$("$devkit" powercut "$container" --runner "$runner" "${launcher_option[@]}" --jobs "$jobs" --json "$@") ||
    case $? in 3 | 4) ;; *) exit 1 ;; esac  # a verdict still measures; a refusal: devkit said why
  awk -v start="$start" -v end="$EPOCHREALTIME" 'BEGIN { print end - start }'
  sed -n 's/^ *"cut_points": \([0-9]*\),*$/\1/p' <<<"$json" >"$scratch/points"
}
median() { sort -g | awk '{ all[NR] = $1 } END { print all[int((NR + 1) / 2)] }'; }
own=$(for _ in $(seq "$runs"); do sweep_seconds --own-boots "$@"; done | median)
snapshot=$(for _ in $(seq "$runs"); do sweep_seconds "$@"; done | median)
points=$(cat "$scratch/points")
if [ -z "$points" ]; then
  exit 1  # devkit said why
fi

awk -v boot="$boot" -v points="$points" -v own="$own" -v snapshot="$snapshot" -v jobs="$jobs" -v boots="$boots" \
    -v runs="$runs" -v name="$(basename "$container")" -v runner="$(basename "$runner")" 'BEGIN {
  boots_total = points * boot
  printf "powercut sweep of %s on %s, %d jobs, %d cut points\n", name, runner, jobs, points
  printf "one normal boot (median of %d):   %.4f s\n", boots, boot
  printf "cut points x one boot:            %.3f s\n", boots_total
  printf "sweep time x jobs, own boots:     %.3f s (median of %d), ratio %.2f\n", own * jobs, runs, own * jobs / boots_total
  printf "sweep time x jobs, snapshots:     %.3f s (median of %d), ratio %.2f\n", snapshot * jobs, runs, snapshot * jobs / boots_total
}'
