#pragma once
// One run of a runner (the Linux one or devrunner.exe) on a device folder of
// its own, as a sweep's cut points and devkit boot run it. A job is a folder
// tree ROOT/bin/RUNNER (a hard link to the runner under its own name, or a
// copy) and ROOT/dev/device.bin, which the runner runs as `RUNNER -fw dev
// -timeout T`, its standard error kept in ROOT/errors.txt. A runner still
// running T + 10 s after its start is killed with its process group; a stop
// signal meanwhile kills it at once and throws Stopped (stop_signals.h).

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "powercut_verdict.h"

namespace devkit {

struct RunnerJob {
  std::filesystem::path runner;
  std::filesystem::path container;  // ROOT/dev/device.bin
  std::filesystem::path errors;
};

// The tree below `root`, with `runner`, the real file (symbolic links
// resolved), in it.
RunnerJob make_runner_job(const std::filesystem::path& runner, const std::filesystem::path& root);

// An empty device folder, whatever earlier runs left there (the container's
// extension, a crash report), with `symbols` beside the container as
// device.sym unless it is empty.
void empty_device_folder(const RunnerJob& job, const std::string& symbols);

// The device folder holding `container` at job.container and, again, the
// symbol file as above, nothing else: a container file already there keeps
// its place and is written only where its bytes differ (a sweep's cut
// devices differ in a few pages of megabytes), the rest removed.
void refill_device_folder(const RunnerJob& job, const std::string& symbols, const std::vector<std::uint8_t>& container);

struct RunnerRun {
  std::string launcher;  // starts the runner (qemu-i386, wine); empty: the kernel runs it
  std::uint32_t timeout_seconds = 10;  // the runner's -timeout
  std::vector<std::string> options;    // after -fw dev -timeout T
  std::vector<std::string> environment_changes;  // as start_program takes them
  std::string output_file = "/dev/null";  // the runner's standard output; empty: devkit's own
};

RunnerEnd run_runner_job(const RunnerJob& job, const RunnerRun& run);

// How every run of `job` starts: from the job's folder ROOT (the folder a
// program is started in), as `[LAUNCHER] bin/RUNNER -fw dev -timeout T`. The
// runner finds its options anywhere in its command line, so that a
// temporary folder named like one ("/tmp/ci-fw") must not reach it.
std::filesystem::path runner_job_folder(const RunnerJob& job);
std::vector<std::string> runner_job_command(const RunnerJob& job, const std::string& launcher,
                                            std::uint32_t timeout_seconds);

}  // namespace devkit
