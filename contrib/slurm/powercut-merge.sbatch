#!/usr/bin/env bash
# powercut-sweep.sh's last job: the shards' JSON in FOLDER merged into
# FOLDER/sweep.txt (the table) and FOLDER/sweep.json, with the sweep's exit
# code. A shard that did not run leaves no JSON, and the merge names it.
# Each result is written through a temporary file and put in place only
# once the merge has given its report: a refused merge leaves neither.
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

# merge_into FILE [OPTION…]: the merge's report in FILE; its exit code. A
# report, whatever the sweep found, ends with a verdict (0 every cut point
# boots, 3 some brick the device, 4 some were not reached) and is never
# empty; a refusal (1) or a usage error (2) writes nothing on standard output.
merge_into() {
  local file=$1 partial=$1.partial code=0
  shift
  "$devkit" powercut merge "${shards[@]}" "$@" >"$partial" || code=$?
  case $code in
    0 | 3 | 4) [ -s "$partial" ] && mv -f "$partial" "$file" ;;
  esac
  rm -f "$partial"
  return "$code"
}

merge_into "$folder/sweep.json" --json 2>/dev/null
merge_into "$folder/sweep.txt"
