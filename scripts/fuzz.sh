#!/usr/bin/env bash
# Runs the libFuzzer harnesses of tests/fuzz, each for a given time, on a copy
# of its committed seeds (the committed corpus never grows). Builds the `fuzz`
# preset first. Prints each harness's executions and findings; a finding (a
# crashing, leaking or hanging input) is kept in the findings folder and makes
# the exit code 1.
#
#   scripts/fuzz.sh [--seconds N] [--findings DIR] [harness...]
#
# Harnesses: every *_fuzz.cpp of tests/fuzz by its name without _fuzz.cpp; all
# of them when none is named. Findings go to DIR/<time of the run>/<harness>/
# (DIR by default build/fuzz/findings, inside the ignored build folder).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

seconds=60
findings=$root/build/fuzz/findings
harnesses=()
while [ $# -gt 0 ]; do
  case $1 in
    --seconds) seconds=$2; shift 2 ;;
    --findings) findings=$2; shift 2 ;;
    -h|--help) sed -n '2,14p' "$0"; exit 0 ;;
    -*) echo "unknown option: $1" >&2; exit 2 ;;
    *) harnesses+=("$1"); shift ;;
  esac
done
if [ ${#harnesses[@]} -eq 0 ]; then
  for source in tests/fuzz/*_fuzz.cpp; do
    name=$(basename "$source" _fuzz.cpp)
    harnesses+=("$name")
  done
fi
for name in "${harnesses[@]}"; do
  if [ ! -f "tests/fuzz/${name}_fuzz.cpp" ]; then
    echo "no harness named $name" >&2
    exit 2
  fi
done

echo "== building the fuzz preset"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

findings=$findings/$(date +%Y%m%d-%H%M%S)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
for name in "${harnesses[@]}"; do
  corpus=$work/$name
  mkdir -p "$corpus" "$findings/$name"
  if [ -d "tests/fuzz/corpus/$name" ]; then cp -r "tests/fuzz/corpus/$name/." "$corpus/"; fi
  log=$work/$name.log
  status=0
  "build/fuzz/tests/fuzz/${name}_fuzz" -max_total_time="$seconds" -timeout=30 -print_final_stats=1 \
      -artifact_prefix="$findings/$name/" "$corpus" >"$log" 2>&1 || status=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  found=$(find "$findings/$name" -type f | wc -l)
  echo "$name: ${runs:-0} executions, $found findings"
  if [ "$status" -ne 0 ] || [ "$found" -ne 0 ]; then
    failed=1
    grep -E '^(==[0-9]+==ERROR|SUMMARY|.*check failed|.*runtime error)' "$log" | head -5 || true
    find "$findings/$name" -type f -printf '  %p\n'
    [ "$found" -ne 0 ] || tail -20 "$log"
  fi
done
exit $failed
