#!/usr/bin/env bash
# powercut-sweep.sh's last job: the shards' JSON in FOLDER merged into
# FOLDER/sweep.txt (the table) and FOLDER/sweep.json, with the sweep's exit
# code. A shard that did not run leaves no JSON, and the merge names it.
#
#   powercut-merge.sbatch FOLDER DEVKIT
set -uo pipefail

folder=$1
devkit=$2
shopt -s nullglob
shards=("$folder"/shard-*.json)
if [ ${#shards[@]} -eq 0 ]; then
  echo "powercut-merge: no shard wrote its JSON into $folder" >&2
  exit 1
fi
"$devkit" powercut merge "${shards[@]}" --json >"$folder/sweep.json" 2>/dev/null
"$devkit" powercut merge "${shards[@]}" >"$folder/sweep.txt"
