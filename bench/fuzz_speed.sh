#!/usr/bin/env bash
# Fuzzing speed per core, three afl-fuzz instances side by side in one run,
# each on a core of its own (taskset) for the same FUZZ_SECONDS:
#
#   snapshot      afl-fuzz driving the Linux runner's snapshot boots of the
#                 container (its fork server, test cases in shared memory)
#   trivial       afl-fuzz driving a trivial C program built by AFL++'s own
#                 compiler (afl-cc), through that program's own fork server:
#                 it reads its input (shared memory too) and makes a few byte
#                 checks, nothing more. It is what a fork server costs here.
#   process start afl-fuzz with AFL_NO_FORKSRV=1 driving the runner in
#                 replay mode: afl-fuzz starts the runner for every input,
#                 which validates, loads and links the container and runs the
#                 input once, what a fuzzer gets without the snapshot.
#
#   bench/fuzz_speed.sh [CONTAINER WINDOW [SEED-FILE]]
#
# Inputs/s are execs_done over run_time of each afl-fuzz's fuzzer_stats.
# The script prints them, the ratios snapshot/trivial and snapshot/process
# start, and the machine's load while they ran (all CPUs' busy share from
# /proc/stat, three of which are these fuzzers', and the load average).
#
# CONTAINER and WINDOW (DEVRUNNER_FUZZ's value) default to the fuzz demo of
# the host build's firmware manifest and its record, whose bytes are then
# the seed; the container is booted once before, so that the snapshot is of
# a normal boot. RUNNER names the runner (the linux-i386 build's by default),
# FUZZ_SECONDS the time (default 30), CPUS three CPUs to run on (e.g. 4,5,6;
# by default the three idlest of the CPUs this script may use, over half a
# second). With fewer than three CPUs the three run one after another on one
# CPU, and the script says so. Where the kernel refuses 32-bit programs
# nothing here means anything, and it says so.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
runner=${RUNNER:-$root/build/linux-i386/src/app/devrunner}
seconds=${FUZZ_SECONDS:-30}
container=${1:-$(sed -n 's/^container\.fuzz-demo=//p' "$root/build/host/firmware-manifest.txt" 2>/dev/null)}
window=${2:-nvol+0x100:64}
seed_file=${3:-}
if [ -z "$container" ] || [ ! -f "$container" ]; then
  echo "no container given and none in build/host/firmware-manifest.txt" >&2
  exit 2
fi
if [ ! -x "$runner" ]; then
  echo "$runner is not built: cmake --preset linux-i386 && cmake --build --preset linux-i386" >&2
  exit 2
fi
if ! /lib/ld-linux.so.2 --help >/dev/null 2>&1; then
  echo "this kernel refuses 32-bit programs: under qemu-i386 the figures would mean nothing" >&2
  exit 0
fi
for tool in afl-fuzz afl-cc taskset; do
  command -v "$tool" >/dev/null || { echo "$tool is missing: run scripts/setup.sh" >&2; exit 2; }
done
case $seconds in '' | *[!0-9]* | 0) echo "FUZZ_SECONDS must be a whole number of seconds from 1" >&2; exit 2 ;; esac

scratch=$(mktemp -d)
fuzzers=()
stop_fuzzers() {
  local pid
  for pid in "${fuzzers[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$scratch"
}
trap stop_fuzzers EXIT
trap 'exit 130' INT TERM

# The CPUs this process may use, one a line, from a list such as 0-3,8,10-11.
allowed_cpus() {
  sed -n 's/^Cpus_allowed_list:[[:space:]]*//p' /proc/self/status | tr , '\n' |
    awk -F- '{ last = (NF == 2 ? $2 : $1) + 0; for (cpu = $1 + 0; cpu <= last; cpu++) print cpu }'
}

# Each CPU's idle and total jiffies, "cpuN idle total" a line.
cpu_times() {
  awk '/^cpu[0-9]/ { total = 0; for (i = 2; i <= NF; i++) total += $i; print $1, $5 + $6, total }' /proc/stat
}

# The three idlest allowed CPUs over half a second, comma-separated.
idlest_cpus() {
  local before after
  before=$(cpu_times)
  sleep 0.5
  after=$(cpu_times)
  paste -d' ' <(echo "$before") <(echo "$after") |
    awk -v allowed="$(allowed_cpus | paste -sd' ' -)" '
      BEGIN { n = split(allowed, list, " "); for (i = 1; i <= n; i++) may["cpu" list[i]] = 1 }
      may[$1] && $6 > $3 { printf "%.6f %s\n", ($5 - $2) / ($6 - $3), substr($1, 4) }' |
    sort -gr | head -3 | awk '{ print $2 }' | paste -sd, -
}

# All CPUs' busy jiffies and total jiffies.
machine_times() {
  awk '/^cpu / { total = 0; for (i = 2; i <= NF; i++) total += $i; print total - $5 - $6, total }' /proc/stat
}

cpus=${CPUS:-$(idlest_cpus)}
[ -n "$cpus" ] || cpus=$(allowed_cpus | head -1)
IFS=, read -r -a cpu_list <<<"$cpus"
side_by_side=1
if [ "${#cpu_list[@]}" -lt 3 ]; then
  side_by_side=0
  cpu_list=("${cpu_list[0]}" "${cpu_list[0]}" "${cpu_list[0]}")
  echo "fewer than three CPUs: the three run one after another on CPU ${cpu_list[0]}, not side by side" >&2
fi

mkdir -p "$scratch/bin" "$scratch/seeds" "$scratch/trivial-seeds"
cp "$runner" "$scratch/bin/devrunner"
mkdir "$scratch/snapshot-device"
cp "$container" "$scratch/snapshot-device/device.bin"
"$scratch/bin/devrunner" -fw snapshot-device -timeout 10 >/dev/null 2>&1 ||
  { echo "the container does not boot" >&2; exit 1; }
mkdir "$scratch/start-device"
cp "$scratch/snapshot-device/device.bin" "$scratch/start-device/device.bin"
if [ -n "$seed_file" ]; then
  cp "$seed_file" "$scratch/seeds/seed"
else
  printf 'FZRC\002\001hi' >"$scratch/seeds/seed"
fi
printf 'FZRC\002\001hi' >"$scratch/trivial-seeds/seed"

cat >"$scratch/trivial.c" <<'EOF'
__AFL_FUZZ_INIT();

int main(void) {
  const unsigned char *input = __AFL_FUZZ_TESTCASE_BUF;
  int length = __AFL_FUZZ_TESTCASE_LEN;
  if (length >= 6 && input[0] == 'F' && input[1] == 'Z' && input[2] == 'R' && input[3] == 'C' &&
      input[4] < 8 && input[5] == 1)
    return 1;
  return 0;
}
EOF
AFL_QUIET=1 afl-cc -O2 -o "$scratch/trivial" "$scratch/trivial.c" >"$scratch/afl-cc.txt" 2>&1 ||
  { cat "$scratch/afl-cc.txt" >&2; echo "afl-cc cannot build the trivial program" >&2; exit 1; }

afl_variables=(AFL_NO_UI=1 AFL_SKIP_CPUFREQ=1 AFL_NO_AFFINITY=1 AFL_I_DONT_CARE_ABOUT_MISSING_CRASHES=1)

# fuzz NAME CPU SEEDS [VARIABLE=VALUE...] -- TARGET...: starts afl-fuzz in
# the background (its own process id in fuzzers), or runs it to its end
# where the three cannot run side by side.
fuzz() {
  local name=$1 cpu=$2 seeds=$3
  shift 3
  local variables=()
  while [ "$1" != -- ]; do variables+=("$1"); shift; done
  shift
  env "${afl_variables[@]}" "${variables[@]}" taskset -c "$cpu" \
    afl-fuzz -i "$seeds" -o "$scratch/findings-$name" -t 1000 -V "$seconds" -- "$@" >"$scratch/$name.txt" 2>&1 &
  fuzzers+=($!)
  names+=("$name")
  if [ "$side_by_side" = 0 ]; then wait_for_fuzzers; fi
}

wait_for_fuzzers() {
  local index
  for index in "${!fuzzers[@]}"; do
    if ! wait "${fuzzers[$index]}"; then
      tail -20 "$scratch/${names[$index]}.txt" >&2
      exit 1
    fi
  done
  fuzzers=()
  names=()
}

names=()
read -r busy_before total_before < <(machine_times)
fuzz snapshot "${cpu_list[0]}" "$scratch/seeds" DEVRUNNER_FUZZ="$window" -- \
  "$scratch/bin/devrunner" -fw snapshot-device
fuzz trivial "${cpu_list[1]}" "$scratch/trivial-seeds" -- "$scratch/trivial"
fuzz start "${cpu_list[2]}" "$scratch/seeds" DEVRUNNER_FUZZ="$window" AFL_NO_FORKSRV=1 -- \
  "$scratch/bin/devrunner" -fw start-device
wait_for_fuzzers
read -r busy_after total_after < <(machine_times)
load=$(cut -d' ' -f1-3 /proc/loadavg)

# inputs_per_second NAME: execs_done over run_time of its fuzzer_stats.
inputs_per_second() {
  awk -F' *: *' '$1 == "execs_done" { runs = $2 } $1 == "run_time" { time = $2 }
    END { if (time > 0) printf "%.1f\n", runs / time; else print 0 }' "$scratch/findings-$1/default/fuzzer_stats"
}
snapshot=$(inputs_per_second snapshot)
trivial=$(inputs_per_second trivial)
start=$(inputs_per_second start)

awk -v snapshot="$snapshot" -v trivial="$trivial" -v start="$start" -v seconds="$seconds" \
    -v name="$(basename "$container")" -v cpus="${cpu_list[*]}" -v together="$side_by_side" \
    -v busy=$((busy_after - busy_before)) -v total=$((total_after - total_before)) \
    -v cores="$(grep -c '^cpu[0-9]' /proc/stat)" -v load="$load" 'BEGIN {
  printf "afl-fuzz on %s, %d s each, %s on CPUs %s\n", name, seconds,
    (together ? "side by side" : "one after another"), cpus
  printf "snapshot boots (runner'"'"'s fork server): %8.0f inputs/s\n", snapshot
  printf "trivial program (afl-cc fork server):  %8.0f inputs/s\n", trivial
  printf "process start per input (NO_FORKSRV):  %8.0f inputs/s\n", start
  printf "snapshot / trivial:                    %8.2f (goal >= 0.5)\n", (trivial > 0 ? snapshot / trivial : 0)
  printf "snapshot / process start:              %8.1f\n", (start > 0 ? snapshot / start : 0)
  share = (together ? 300 : 100) / cores
  printf "machine during the run: %.0f%% of its %d CPUs busy (these fuzzers at most %.0f%%), load average %s\n",
    (total > 0 ? 100 * busy / total : 0), cores, share, load
}'
