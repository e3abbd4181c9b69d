#!/usr/bin/env bash
# Submits a power-cut sweep to Slurm as a job array of SHARDS shards, each
# `devkit powercut CONTAINER OPTION… --shard I/SHARDS --json` writing
# FOLDER/shard-I.json, and a merge job that starts once every shard has ended,
# whether it ran or not, and writes FOLDER/sweep.txt and FOLDER/sweep.json; its
# exit code is the sweep's (0 every cut point boots, 3 some brick the device,
# 4 some were not reached, none bricks it) or 1 when shards are missing.
# Prints the two job ids: ARRAY MERGE.
#
#   powercut-sweep.sh SHARDS FOLDER CONTAINER --runner RUNNER [OPTION…]
#
# FOLDER must be new or empty and, like the container and the runner, on a
# file system that every node sees under the same path; relative paths count
# from the folder sbatch is run in. DEVKIT names devkit (default: devkit on
# the PATH). Each shard runs as many cut points at a time as it has CPUs
# (--cpus-per-task, 1 by default): give no --jobs. Other sbatch options come
# from sbatch's own SBATCH_* variables (SBATCH_PARTITION, SBATCH_TIMELIMIT…).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
fail() {
  echo "powercut-sweep: $*" >&2
  exit 1
}

[ $# -ge 3 ] || fail "usage: powercut-sweep.sh SHARDS FOLDER CONTAINER --runner RUNNER [OPTION…]"
shards=$1
folder=$2
shift 2
[[ $shards =~ ^[1-9][0-9]*$ ]] || fail "SHARDS must be a whole number from 1: $shards"
mkdir -p "$folder"
folder=$(cd "$folder" && pwd)
[ -z "$(ls -A "$folder")" ] || fail "$folder is not empty: the merge would take another sweep's shards"
devkit=${DEVKIT:-$(command -v devkit)} || fail "no devkit on the PATH: set DEVKIT"

job_id() {  # sbatch --parsable prints ID or ID;CLUSTER
  echo "${1%%;*}"
}
array=$(job_id "$(sbatch --parsable --job-name=powercut-shard --array="0-$((shards - 1))" \
  --output="$folder/shard-%a.log" "$here/powercut-shard.sbatch" "$shards" "$folder" "$devkit" "$@")")
merge=$(job_id "$(sbatch --parsable --job-name=powercut-merge --dependency="afterany:$array" \
  --output="$folder/merge.log" "$here/powercut-merge.sbatch" "$folder" "$devkit")")
echo "$array $merge"
