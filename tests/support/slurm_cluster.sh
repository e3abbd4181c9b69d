# shellcheck shell=bash
# A single-node Slurm cluster of a test's own on this machine: munged,
# slurmctld and slurmd on 127.0.0.1, run as the test's user (root), with their
# configuration, munge key and socket, state, spool and logs in one folder and
# ports that were free, so that it shares nothing with any other cluster here.
# Source this file, then:
#
#   slurm_cluster_start FOLDER  # exports SLURM_CONF, returns once the node takes jobs
#   slurm_cluster_stop          # cancels the cluster's jobs, ends every daemon it started and whatever still uses FOLDER
#
# The cluster's files go into subfolders of FOLDER (munge, state, spool, run,
# log). FOLDER must not exist yet: the start makes it (and the folders on its
# way), so that nothing but the cluster and its jobs has files in it. The
# start fails, starting nothing, when FOLDER is missing from its arguments,
# exists already (/ among them) or cannot be made, and when a cluster is
# started already. A test that keeps its jobs' output in FOLDER too has every process
# of its jobs ended by the stop, whatever state the jobs were left in. The
# stop ends exactly what the start started, and only once the start has
# started a daemon does it end what still has a file open in FOLDER; it puts
# SLURM_CONF back as it was. Call it from an EXIT trap: it is safe after a
# partial start or a second time.

slurm_cluster_root=
slurm_cluster_pids=()
slurm_cluster_conf_was_set=
slurm_cluster_conf_before=

slurm_cluster_log() {
  echo "slurm_cluster: $*" >&2
}

# Two ports that no one listened on a moment ago.
slurm_cluster_free_ports() {
  python3 -c '
import socket
held = [socket.socket() for _ in range(2)]
for s in held: s.bind(("127.0.0.1", 0))
print(" ".join(str(s.getsockname()[1]) for s in held))'
}

slurm_cluster_write_conf() {
  local root=$1 ctld_port=$2 slurmd_port=$3 host
  host=$(hostname -s)
  cat >"$root/slurm.conf" <<CONF
ClusterName=devkit-test
SlurmctldHost=$host(127.0.0.1)
SlurmctldPort=$ctld_port
SlurmdPort=$slurmd_port
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$root/munge/socket
StateSaveLocation=$root/state
SlurmdSpoolDir=$root/spool
SlurmctldPidFile=$root/run/slurmctld.pid
SlurmdPidFile=$root/run/slurmd.pid
SlurmctldLogFile=$root/log/slurmctld.log
SlurmdLogFile=$root/log/slurmd.log
ProctrackType=proctrack/pgid
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
JobCompType=jobcomp/none
SchedulerType=sched/builtin
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
SlurmdParameters=config_overrides
MpiDefault=none
MailProg=/bin/true
ReturnToService=2
NodeName=$host NodeAddr=127.0.0.1 CPUs=$(nproc) State=UNKNOWN
PartitionName=test Nodes=ALL Default=YES MaxTime=INFINITE State=UP
CONF
}

# Waits up to 60 s for the node to take jobs.
slurm_cluster_wait_for_node() {
  local state
  for _ in $(seq 600); do
    state=$(sinfo -h -o %T 2>/dev/null || true)
    [ "$state" = idle ] && return 0
    sleep 0.1
  done
  slurm_cluster_log "the node is not idle after 60 s (state: ${state:-none}); logs in $slurm_cluster_root/log"
  cat "$slurm_cluster_root"/log/*.log >&2 || true
  return 1
}

# The absolute path of FOLDER, made now; fails, saying why, for a FOLDER
# that exists already and for anything that would put the cluster's files
# elsewhere. A relative FOLDER is taken as a path from here, whatever it
# looks like ("-" is no $OLDPWD, CDPATH plays no part).
slurm_cluster_folder() {
  local folder=${1:-} root
  [ -n "$folder" ] || { slurm_cluster_log "usage: slurm_cluster_start FOLDER"; return 1; }
  case $folder in
    /*) ;;
    *) folder=./$folder ;;
  esac
  if [ -e "$folder" ] || [ -L "$folder" ]; then
    slurm_cluster_log "the cluster's folder $1 exists already: give one that the start makes"
    return 1
  fi
  mkdir -p -- "$(dirname -- "$folder")" && mkdir -- "$folder" && root=$(cd -P -- "$folder" && pwd -P) || {
    slurm_cluster_log "cannot make the cluster's folder $1"
    return 1
  }
  echo "$root"
}

slurm_cluster_start() {
  local root ports
  if [ -n "$slurm_cluster_root" ]; then
    slurm_cluster_log "a cluster runs in $slurm_cluster_root already"
    return 1
  fi
  root=$(slurm_cluster_folder "${1:-}") || return 1
  slurm_cluster_root=$root
  slurm_cluster_conf_was_set=${SLURM_CONF+yes}
  slurm_cluster_conf_before=${SLURM_CONF-}
  mkdir -p "$root"/{munge,state,spool,run,log} &&
    chmod 700 "$root"/munge &&
    dd if=/dev/urandom of="$root/munge/key" bs=1024 count=1 status=none &&
    chmod 400 "$root/munge/key" || {
    slurm_cluster_log "cannot write the cluster's files into $root"
    return 1
  }
  munged --foreground --force --socket="$root/munge/socket" --key-file="$root/munge/key" \
    --pid-file="$root/munge/pid" --seed-file="$root/munge/seed" --log-file="$root/log/munged.log" \
    2>>"$root/log/munged.out" &
  slurm_cluster_pids+=($!)
  for _ in $(seq 100); do
    [ -S "$root/munge/socket" ] && break
    sleep 0.1
  done
  read -r -a ports < <(slurm_cluster_free_ports)
  slurm_cluster_write_conf "$root" "${ports[0]}" "${ports[1]}"
  export SLURM_CONF=$root/slurm.conf
  slurmctld -D -i -f "$SLURM_CONF" >>"$root/log/slurmctld.out" 2>&1 &
  slurm_cluster_pids+=($!)
  slurmd -D -f "$SLURM_CONF" >>"$root/log/slurmd.out" 2>&1 &
  slurm_cluster_pids+=($!)
  slurm_cluster_wait_for_node
}

# What still has a file open under the cluster's folder (the job steps'
# slurmstepd, a job's own processes), this shell aside.
slurm_cluster_users() {
  local fd pid
  for fd in /proc/[0-9]*/fd/*; do
    [[ $(readlink "$fd" 2>/dev/null) == "$slurm_cluster_root"/* ]] || continue
    pid=${fd#/proc/}
    pid=${pid%%/*}
    [ "$pid" != $$ ] && echo "$pid"
  done | sort -u
}

slurm_cluster_daemons_left() {
  local pid
  for pid in "${slurm_cluster_pids[@]}"; do
    kill -0 "$pid" 2>/dev/null && return 0
  done
  return 1
}

# The job ids of this cluster's queue, whatever SLURM_CONF says now.
slurm_cluster_jobs() {
  [ -f "$slurm_cluster_root/slurm.conf" ] || return 0
  SLURM_CONF=$slurm_cluster_root/slurm.conf squeue -h -o %A 2>/dev/null || true
}

slurm_cluster_stop() {
  [ -n "$slurm_cluster_root" ] || return 0
  local jobs pid
  if [ ${#slurm_cluster_pids[@]} -gt 0 ]; then
    jobs=$(slurm_cluster_jobs)
    if [ -n "$jobs" ]; then
      # shellcheck disable=SC2086
      SLURM_CONF=$slurm_cluster_root/slurm.conf scancel $jobs 2>/dev/null || true
      for _ in $(seq 300); do
        [ -z "$(slurm_cluster_jobs)" ] && break
        sleep 0.1
      done
    fi
    kill "${slurm_cluster_pids[@]}" 2>/dev/null || true
    for _ in $(seq 100); do
      slurm_cluster_daemons_left || break
      sleep 0.1
    done
    kill -KILL "${slurm_cluster_pids[@]}" 2>/dev/null || true
    wait "${slurm_cluster_pids[@]}" 2>/dev/null || true
    # What the cluster's jobs left behind; the folder is the cluster's own.
    for pid in $(slurm_cluster_users); do
      kill -KILL "$pid" 2>/dev/null || true
    done
  fi
  if [ -n "$slurm_cluster_conf_was_set" ]; then
    export SLURM_CONF=$slurm_cluster_conf_before
  else
    unset SLURM_CONF
  fi
  slurm_cluster_pids=()
  slurm_cluster_root=
}
