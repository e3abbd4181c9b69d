#!/usr/bin/env bash
# The power-cut sweep's rate, a whole-program measure: runs `devkit powercut`
# over a container and prints its cut points per second.
#
#   bench/powercut_sweep.sh [CONTAINER [DEVKIT-POWERCUT-OPTION...]]
#
# CONTAINER defaults to the careful counter container of the host build's firmware
# manifest. DEVKIT and RUNNER name the programs (by default the host build's
# devkit and the linux-i386 build's runner). A sweep that finds bricked
# devices (exit code 1) or cut points not reached (2) still measures;
# devkit's progress and refusals go to standard error.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
devkit=${DEVKIT:-$root/build/host/tools/devkit/devkit}
runner=${RUNNER:-$root/build/linux-i386/src/app/devrunner}
container=${1:-$(sed -n 's/^container\.counter-careful=//p' "$root/build/host/firmware-manifest.txt" 2>/dev/null)}
[ $# -gt 0 ] && shift
if [ -z "$container" ]; then
  echo "no container given and none in build/host/firmware-manifest.txt" >&2
  exit 2
fi

table=$("$devkit" powercut "$container" --runner "$runner" "$@") || [ $? -le 2 ]
summary=$(tail -n 1 <<<"$table")
rate=$(sed -n 's/.*(\([0-9.]*\) cut points\/s)$/\1/p' <<<"$summary")
if [ -z "$rate" ]; then
  exit 1  # devkit said why
fi
echo "$summary"
echo "powercut sweep of $(basename "$container"), $(nproc) cores: $rate cut points/s"
