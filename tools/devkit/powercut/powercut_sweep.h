#pragma once
// devkit powercut's runs of a runner (the Linux one or devrunner.exe). One
// run without a power cut lists the container's write events and records
// the journal of the device folder before each (DEVRUNNER_POWER_CUT=record,
// journal_replay.h); then for each chosen cut point the folder that a cut
// there leaves is rebuilt from the journal and booted normally, and the boot
// is judged (powercut_verdict.h). A cut point costs one boot that way.
// Where the journal does not give back the folder that the recording run
// left (a runner that writes none), and for folders that a copy cannot make
// (a master reset's marker, bound to the container file's time), a fresh
// copy of the container is cut there by a run of its own first.
//
// Runs in parallel never share a report folder: each job has its own tree,
// JOB/bin/RUNNER (a hard link to the runner under its own name, or a copy,
// made before any runner starts) and JOB/dev/device.bin (and, for coverage,
// JOB/dev/device.sym), and runs `devrunner -fw dev`, its reports on standard
// error; every run gets `-timeout T`. A runner still running T + 10 s
// after its start is killed with its process group.
//
// Each job of the Linux runner boots where it can from a snapshot instead:
// the device that most cut points leave (one rebuilt from the journal, with
// no marker) is booted once to its entry by a sweep server of the job's
// (snapshot_server.h), and every point whose device equals it up to the
// boot control block's end is asked of that server, which boots it with a
// fork where the runner finds it may, and otherwise answers that it boots
// on its own. The verdicts are the same either way. Not for devrunner.exe,
// for coverage, or with own_boots.
//
// Each point's cut is also told in the firmware's words (firmware_words.h),
// from the container's map and the recording run's listing.
//
// Refused when the runner cannot be started or the run without a cut does
// not boot or lists no write events. Ctrl-C or SIGTERM meanwhile kills
// every running runner's process group, removes the job trees and throws
// Stopped (stop_signals.h).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "nvol_check.h"
#include "powercut_points.h"
#include "powercut_report.h"

namespace devkit {

struct SweepRequest {
  std::string runner;    // the i386 Linux runner or devrunner.exe
  std::string launcher;  // starts the runner (qemu-i386, wine); empty: the kernel runs it
  std::string container;  // left as it is: every run works on a copy
  CutChoice choice;
  Shard shard;  // the share of the chosen cut points this sweep runs
  unsigned jobs = 1;
  std::uint32_t timeout_seconds = 10;  // the runner's -timeout
  std::vector<NvolCheck> checks;       // after every boot, the recording run's too
  // DEVRUNNER_COVERAGE for every run (an absolute folder; empty: none), with
  // the container's symbol file beside each copy. A cut run ends at once and
  // writes none: the recording run passes every cut point in its place.
  std::string coverage;
  // Every boot a start of the runner's own, even where a sweep server of
  // the Linux runner could boot it from a snapshot (snapshot_server.h).
  bool own_boots = false;
  // The container's symbol file (empty: none): beside each copy for
  // coverage, and the functions and source lines of the stores in the
  // firmware's words, when it was made for the container's base image.
  std::string symbols;
};

// Called on the calling thread while the cut points run, with the number
// done each time it has changed (looked at every quarter second and when the
// last job ends); the last call has all done unless a run failed. May be
// empty.
using SweepProgress = std::function<void(std::size_t done, std::size_t total)>;

SweepReport run_sweep(const SweepRequest& request, const SweepProgress& progress);

}  // namespace devkit
