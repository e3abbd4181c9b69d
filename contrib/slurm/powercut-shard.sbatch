#!/usr/bin/env bash
# One task of powercut-sweep.sh's job array: shard SLURM_ARRAY_TASK_ID of
# SHARDS, its JSON put in place as FOLDER/shard-I.json only once complete.
#
#   powercut-shard.sbatch SHARDS FOLDER DEVKIT CONTAINER OPTION…
set -euo pipefail

shards=$1
folder=$2
devkit=$3
shift 3
index=${SLURM_ARRAY_TASK_ID:?not a task of a Slurm job array}
partial="$folder/shard-$index.json.partial"
trap 'rm -f "$partial"' EXIT
"$devkit" powercut "$@" --jobs "${SLURM_CPUS_PER_TASK:-1}" --shard "$index/$shards" --json >"$partial"
mv "$partial" "$folder/shard-$index.json"
