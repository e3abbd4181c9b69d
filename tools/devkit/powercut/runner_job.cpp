#include "runner_job.h"

#include <algorithm>
#include <chrono>

#include "external_tools.h"
#include "file_bytes.h"
#include "runner_start.h"
#include "stop_signals.h"

namespace devkit {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// What the runner may take beyond its own -timeout: starting (under qemu
// too), further boot passes, shutting down.
constexpr std::uint32_t kill_margin_seconds = 10;

std::string read_text(const fs::path& file) {
  const std::vector<std::uint8_t> bytes = read_file_bytes(file.string());
  return {bytes.begin(), bytes.end()};
}

// Waits for the runner until its time is up, then kills its process group;
// a stop signal kills it at once. The runner's end wakes the wait, so that a
// cut point costs its boot and no more; where the system cannot tell it, the
// wait looks more and more rarely.
RunnerEnd wait_for_runner(int pid, std::uint32_t limit_seconds) {
  const auto deadline = Clock::now() + std::chrono::seconds(limit_seconds);
  const ProgramEndWatch end_watch(pid);
  auto pause = std::chrono::milliseconds(1);
  try {
    for (auto now = Clock::now(); now < deadline; now = Clock::now()) {
      if (const auto status = program_ended(pid, false)) return {*status, 0, ""};
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
      pause_unless_stopped(end_watch.descriptor() >= 0 ? left : pause, end_watch.descriptor());
      pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
  } catch (const Stopped&) {
    kill_process_group(pid);
    throw;
  }
  return {kill_process_group(pid), limit_seconds, ""};
}

}  // namespace

RunnerJob make_runner_job(const fs::path& runner, const fs::path& root) {
  return {place_runner(runner, root / "bin"), root / "dev" / "device.bin", root / "errors.txt"};
}

void empty_device_folder(const RunnerJob& job, const std::string& symbols) {
  fs::remove_all(job.container.parent_path());
  fs::create_directories(job.container.parent_path());
  if (!symbols.empty()) copy_to_new_file(symbols, (job.container.parent_path() / "device.sym").string());
}

void refill_device_folder(const RunnerJob& job, const std::string& symbols, const std::vector<std::uint8_t>& container) {
  const fs::path folder = job.container.parent_path();
  // A run may have left a link where the folder was: its entries are not
  // the job's to remove, nor a container behind it the job's to write.
  if (!fs::is_directory(fs::symlink_status(folder))) fs::remove_all(folder);
  fs::create_directories(folder);
  for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
    const fs::file_status status = entry.symlink_status();
    const bool own_container = entry.path() == job.container && fs::is_regular_file(status) &&
                               entry.hard_link_count() == 1;
    if (!own_container) fs::remove_all(entry.path());
  }
  rewrite_differences(job.container.string(), container);
  if (!symbols.empty()) copy_to_new_file(symbols, (folder / "device.sym").string());
}

fs::path runner_job_folder(const RunnerJob& job) { return job.runner.parent_path().parent_path(); }

std::vector<std::string> runner_job_command(const RunnerJob& job, const std::string& launcher,
                                            std::uint32_t timeout_seconds) {
  std::vector<std::string> command;
  // A launcher named by a path was named from devkit's folder, not the job's;
  // a bare name is looked up in PATH wherever the runner starts.
  if (!launcher.empty()) command.push_back(fs::path(launcher).has_parent_path() ? fs::absolute(launcher).string() : launcher);
  command.insert(command.end(), {(fs::path("bin") / job.runner.filename()).string(), "-fw", "dev", "-timeout",
                                 std::to_string(timeout_seconds)});
  return command;
}

RunnerEnd run_runner_job(const RunnerJob& job, const RunnerRun& run) {
  throw_if_stopped();
  std::vector<std::string> command = runner_job_command(job, run.launcher, run.timeout_seconds);
  command.insert(command.end(), run.options.begin(), run.options.end());
  ProgramSetup setup;
  setup.working_folder = runner_job_folder(job).string();
  setup.no_input = true;
  setup.output_file = run.output_file;
  setup.error_file = job.errors.string();
  setup.own_process_group = true;
  setup.environment_changes = run.environment_changes;
  const int pid = start_program(command, setup);
  RunnerEnd end = wait_for_runner(pid, run.timeout_seconds + kill_margin_seconds);
  end.errors = read_text(job.errors);
  return end;
}

}  // namespace devkit
