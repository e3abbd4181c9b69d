#!/usr/bin/env bash
# A power-cut sweep of each counter firmware spread by
# contrib/slurm/powercut-sweep.sh over a job array of four shards on a
# single-node Slurm cluster of the test's own, then merged: the same table and
# exit code as the sweep run whole on this machine. Every cut point is swept.
# A merge that is refused leaves no results. The cluster fixture makes its
# folder or starts nothing (a folder that exists already is refused), and its
# stop ends every daemon that it started and nothing else.
#
#   slurm_test.sh SOURCE_DIR HOST_BUILD_DIR
#
# The Linux runner comes from SOURCE_DIR/build/linux-i386, started as its
# runner-command.txt says (qemu-i386 where the kernel refuses 32-bit programs).
set -euo pipefail

source_dir=$(cd "$1" && pwd)
host_build=$(cd "$2" && pwd)
# shellcheck source=SCRIPTDIR/../support/slurm_cluster.sh
source "$source_dir/tests/support/slurm_cluster.sh"

fail() {
  echo "slurm_test: $*" >&2
  exit 1
}

work=$(mktemp -d "${TMPDIR:-/tmp}/devkit-slurm.XXXXXX")
bystander=
trap 'slurm_cluster_stop; [ -z "$bystander" ] || kill "$bystander" 2>/dev/null; rm -rf "$work"' EXIT
trap 'exit 143' TERM
trap 'exit 130' INT

devkit=$host_build/tools/devkit/devkit
runner_command=$source_dir/build/linux-i386/runner-command.txt
[ -f "$runner_command" ] || fail "$runner_command is missing: build the linux-i386 runner first"
{
  read -r launcher
  read -r runner
} <"$runner_command"
runner_options=(--runner "$runner")
[ -z "$launcher" ] || runner_options+=(--launcher "$launcher")

container_of() {
  sed -n "s/^container\.$1=//p" "$host_build/firmware-manifest.txt"
}

job_field() {  # job_field JOB NAME: the value of NAME= in scontrol's view of the job
  scontrol show job "$1" | grep -o "\b$2=[^ ]*" | head -1 | cut -d= -f2
}

# Waits up to 10 minutes for the job to end; prints its exit code.
wait_for_job() {
  local state
  for _ in $(seq 1200); do
    state=$(job_field "$1" JobState)
    case $state in
      PENDING | RUNNING | CONFIGURING | COMPLETING) sleep 0.5 ;;
      *) job_field "$1" ExitCode | cut -d: -f1; return 0 ;;
    esac
  done
  fail "job $1 has not ended after 10 minutes (state $state)"
}

without_rate() {
  sed -E 's/ \([0-9.]+ cut points\/s\)$//' "$1"
}

# A folder that cannot be made (below a file) starts nothing and writes
# nothing elsewhere, in / least of all.
in_root=(/munge /state /spool /log /slurm.conf)
for file in "${in_root[@]}"; do
  [ ! -e "$file" ] || fail "$file exists before the test: it cannot tell whether the fixture writes into /"
done
touch "$work/a-file"
if slurm_cluster_start "$work/a-file/cluster" 2>/dev/null; then
  fail "slurm_cluster_start started a cluster in a folder that it cannot make"
fi
[ ${#slurm_cluster_pids[@]} = 0 ] || fail "slurm_cluster_start started ${slurm_cluster_pids[*]} for a folder that it cannot make"
for file in "${in_root[@]}"; do
  [ ! -e "$file" ] || fail "slurm_cluster_start wrote $file"
done
slurm_cluster_stop

# A folder that exists already (a home folder, say) starts nothing, and the
# stop after that refusal ends nothing: not this bystander, which has a file
# open in it.
busy=$work/busy
mkdir "$busy"
sleep 600 3>"$busy/held" &
bystander=$!
started_in_busy=
if slurm_cluster_start "$busy" 2>/dev/null; then
  started_in_busy=yes
fi
slurm_cluster_stop
state=$(ps -o stat= -p "$bystander" || true)  # a killed child stays a zombie until it is waited for
[ -n "$state" ] && [ "${state#Z}" = "$state" ] || fail "slurm_cluster_stop killed a process with a file open in $busy"
kill "$bystander"
wait "$bystander" 2>/dev/null || true
bystander=
[ -z "$started_in_busy" ] || fail "slurm_cluster_start started a cluster in $busy, which existed already"

# "-" is a folder of that name here, not $OLDPWD as it is for cd.
dash=$(cd "$work" && OLDPWD=/ slurm_cluster_folder -) || fail "slurm_cluster_folder - failed"
[ "$dash" = "$(cd "$work" && pwd -P)/-" ] || fail "slurm_cluster_folder - gave $dash, not $work/-"
rmdir "$work/-"

# The cluster's folder does not exist yet: the start makes it. The sweeps'
# folders lie inside it, so that the stop ends whatever their jobs leave.
cluster=$work/cluster
slurm_cluster_start "$cluster"
[ -f "$cluster/slurm.conf" ] || fail "the cluster's configuration is not in $cluster"

firmwares=(counter-naive counter-careful)
declare -A merge_job
for firmware in "${firmwares[@]}"; do
  jobs=$(DEVKIT=$devkit "$source_dir/contrib/slurm/powercut-sweep.sh" 4 "$cluster/$firmware" \
    "$(container_of "$firmware")" "${runner_options[@]}")
  merge_job[$firmware]=${jobs#* }
done

# The sweeps run whole here while the cluster runs their shards.
declare -A whole_code
for firmware in "${firmwares[@]}"; do
  code=0
  "$devkit" powercut "$(container_of "$firmware")" "${runner_options[@]}" --jobs 1 \
    >"$work/$firmware.txt" 2>"$work/$firmware.errors" || code=$?
  whole_code[$firmware]=$code
done
[ "${whole_code[counter-naive]}" = 3 ] || fail "the naive counter's sweep ended with ${whole_code[counter-naive]}, not 3"
[ "${whole_code[counter-careful]}" = 0 ] || fail "the careful counter's sweep ended with ${whole_code[counter-careful]}, not 0"

for firmware in "${firmwares[@]}"; do
  merge_code=$(wait_for_job "${merge_job[$firmware]}")
  sharded=$cluster/$firmware/sweep.txt
  if ! diff <(without_rate "$work/$firmware.txt") <(without_rate "$sharded") ||
    [ "$merge_code" != "${whole_code[$firmware]}" ]; then
    cat "$cluster/$firmware"/*.log >&2 || true
    fail "$firmware: the merged shards (exit code $merge_code) differ from the whole sweep (exit code ${whole_code[$firmware]})"
  fi
done

# The merge of one shard of four is refused, naming the missing ones, and
# leaves neither sweep.json nor sweep.txt, not even empty.
refused=$cluster/refused
mkdir "$refused"
cp "$cluster/counter-naive/shard-0.json" "$refused/"
merge=$(sbatch --parsable --job-name=powercut-merge --output="$refused/merge.log" \
  "$source_dir/contrib/slurm/powercut-merge.sbatch" "$refused" "$devkit")
merge_code=$(wait_for_job "${merge%%;*}")
[ "$merge_code" = 1 ] || fail "the merge of one shard of four ended with $merge_code, not 1"
grep -q "shards 1/4, 2/4, 3/4 are missing" "$refused/merge.log" ||
  fail "the refused merge's log does not name the missing shards: $(cat "$refused/merge.log")"
leftovers=$(cd "$refused" && ls -A | grep -v -x -e shard-0.json -e merge.log | tr "\n" " " || true)
[ -z "$leftovers" ] || fail "the refused merge left $leftovers"

# The stop ends every daemon that the start started.
started=("${slurm_cluster_pids[@]}")
slurm_cluster_stop
for pid in "${started[@]}"; do
  ! kill -0 "$pid" 2>/dev/null || fail "slurm_cluster_stop left process $pid running"
done
echo "slurm_test: both counters' sweeps in four shards merged to the whole sweeps"
