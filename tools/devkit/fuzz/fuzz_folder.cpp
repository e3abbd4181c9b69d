#include "fuzz_folder.h"

#include <signal.h>
#include <stdio.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>

#include <nlohmann/json.hpp>

#include "external_tools.h"
#include "file_bytes.h"
#include "hex_text.h"
#include "json_text.h"
#include "refused.h"
#include "runner_start.h"
#include "sha256.h"
#include "stop_signals.h"

namespace devkit {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// What the runner may take beyond its own -timeout: starting (under qemu
// too), further boot passes, shutting down.
constexpr std::uint32_t kill_margin_seconds = 10;

// Variables of the caller's that would change what the runner does.
constexpr const char* runner_mode_variables[] = {"DEVRUNNER_FUZZ", "DEVRUNNER_FUZZ_POWER_CUT",
                                                  "DEVRUNNER_FUZZ_SELF_CHECK", "DEVRUNNER_POWER_CUT",
                                                  "DEVRUNNER_COVERAGE"};

std::string read_text(const fs::path& file) {
  const std::vector<std::uint8_t> bytes = read_file_bytes(file.string());
  return {bytes.begin(), bytes.end()};
}

std::string random_suffix() {
  std::random_device source;
  std::uniform_int_distribution<unsigned> digit(0, 35);
  std::string suffix;
  for (int i = 0; i < 8; ++i) suffix += "0123456789abcdefghijklmnopqrstuvwxyz"[digit(source)];
  return suffix;
}

}  // namespace

std::string sha256_text(const std::vector<std::uint8_t>& bytes) {
  const Sha256Digest digest = sha256(bytes.data(), bytes.size());
  return to_hex(digest.data(), digest.size());
}

std::string fuzz_settings_json(const FuzzSettings& settings) {
  nlohmann::ordered_json j;
  j["devkit-fuzz"] = 1;
  j["window"] = fuzz_window_text(settings.window);
  j["power_cut"] = settings.power_cut;
  j["self_check"] = settings.self_check;
  j["timeout_ms"] = settings.timeout_ms;
  j["container_sha256"] = settings.container_sha256;
  j["runner"] = settings.runner;
  j["blind"] = settings.blind;
  return json_text(j, 2) + "\n";
}

std::optional<FuzzSettings> parse_fuzz_settings(const std::string& text) {
  const nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object() || j.value("devkit-fuzz", 0) != 1) return std::nullopt;
  try {
    FuzzSettings settings;
    settings.window = parse_fuzz_window(j.at("window").get<std::string>());
    settings.power_cut = j.at("power_cut").get<bool>();
    settings.self_check = j.at("self_check").get<bool>();
    settings.timeout_ms = j.at("timeout_ms").get<std::uint32_t>();
    settings.container_sha256 = j.at("container_sha256").get<std::string>();
    settings.runner = j.at("runner").get<std::string>();
    settings.blind = j.at("blind").get<bool>();
    // The runner's name is a file name in OUT/bin, never a path out of it.
    const fs::path runner(settings.runner);
    if (settings.runner.empty() || runner.filename() != runner || settings.runner == "." || settings.runner == "..") {
      return std::nullopt;
    }
    return settings;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

OutState out_state(const fs::path& out) {
  std::error_code error;
  const fs::file_status status = fs::symlink_status(out, error);
  if (status.type() == fs::file_type::not_found) return OutState::empty;
  if (status.type() != fs::file_type::directory) {
    throw Refused(out.string() + " is not a folder: give a folder for the fuzz run (absent, empty, or one of an "
                                 "earlier devkit fuzz run)");
  }
  if (fs::is_empty(out, error) && !error) return OutState::empty;
  const fs::path marker = out / fuzz_marker_name;
  if (!fs::is_regular_file(fs::symlink_status(marker, error)) || fs::file_size(marker, error) > 65536 ||
      !parse_fuzz_settings(read_text(marker))) {
    throw Refused(out.string() + " holds files that are not a devkit fuzz run's (no " + fuzz_marker_name +
                  "): give an absent or empty folder");
  }
  return OutState::ours;
}

FuzzFolder open_fuzz_folder(const fs::path& out, const std::string& qemu) {
  std::error_code error;
  if (!fs::is_directory(fs::symlink_status(out, error))) throw Refused(out.string() + ": no devkit fuzz run there");
  if (out_state(out) != OutState::ours) throw Refused(out.string() + ": no devkit fuzz run there (it is empty)");
  FuzzFolder folder{out, *parse_fuzz_settings(read_text(out / fuzz_marker_name)), ""};
  folder.launcher = kernel_runs_i386() ? "" : qemu;
  return folder;
}

std::vector<std::string> fuzz_variables(const FuzzSettings& settings) {
  return {"DEVRUNNER_FUZZ=" + fuzz_window_text(settings.window),
          std::string("DEVRUNNER_FUZZ_POWER_CUT=") + (settings.power_cut ? "1" : "0"),
          std::string("DEVRUNNER_FUZZ_SELF_CHECK=") + (settings.self_check ? "1" : "0")};
}

RunnerOutcome run_runner(const FuzzFolder& folder, const RunnerCall& call) {
  const TempFolder temp;
  std::vector<std::string> command;
  if (!folder.launcher.empty()) command.push_back(folder.launcher);
  command.insert(command.end(), {folder.runner_in_out().string(), "-fw", call.device_folder, "-timeout",
                                 std::to_string(call.timeout_seconds)});
  command.insert(command.end(), call.options.begin(), call.options.end());
  ProgramSetup setup;
  setup.no_input = call.input.empty();
  setup.input_file = call.input.string();
  setup.output_file = "/dev/null";
  setup.error_file = (temp.path() / "errors.txt").string();
  setup.own_process_group = true;
  setup.working_folder = fs::absolute(folder.out).string();
  setup.environment_changes.assign(std::begin(runner_mode_variables), std::end(runner_mode_variables));
  setup.environment_changes.push_back("DEVRUNNER_CI_EXIT_CODES=1");
  setup.environment_changes.insert(setup.environment_changes.end(), call.environment.begin(), call.environment.end());
  const int pid = start_program(command, setup);
  const auto deadline = Clock::now() + std::chrono::seconds(call.timeout_seconds + kill_margin_seconds);
  auto pause = std::chrono::milliseconds(1);
  std::optional<int> status;
  try {
    while (!(status = program_ended(pid, false)) && Clock::now() < deadline) {
      pause_unless_stopped(pause);
      pause = std::min(pause * 2, std::chrono::milliseconds(20));
    }
  } catch (const Stopped&) {
    kill_process_group(pid);
    throw;
  }
  RunnerOutcome outcome{status ? *status : kill_process_group(pid), ""};
  outcome.errors = read_text(setup.error_file);
  return outcome;
}

StagingFolder::StagingFolder(const fs::path& path) {
  const fs::path parent = fs::absolute(path).parent_path();
  for (int attempt = 0; attempt < 16; ++attempt) {
    const fs::path candidate = parent / ("." + path.filename().string() + ".devkit-" + random_suffix());
    std::error_code error;
    if (fs::create_directory(candidate, error)) {
      path_ = candidate;
      return;
    }
    if (error && error != std::errc::file_exists) {
      throw Refused("cannot make a folder beside " + path.string() + ": " + error.message());
    }
  }
  throw Refused("cannot make a folder beside " + path.string());
}

StagingFolder::~StagingFolder() {
  if (published_) return;
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

void StagingFolder::publish(const fs::path& target, bool replace) {
  std::error_code error;
  // The folder it replaces steps aside first and goes only once the new one
  // is in place, so that a failed rename keeps it.
  std::optional<StagingFolder> replaced;
  if (replace && fs::is_directory(fs::symlink_status(target, error))) {
    replaced.emplace(target);
    fs::rename(target, replaced->path());  // onto the empty folder made for it
  }
  // rename(2) takes an empty folder's place, and no other's.
  if (::rename(path_.c_str(), target.c_str()) != 0) {
    const int failure = errno;
    if (replaced) {
      fs::rename(replaced->path(), target, error);
      if (error) replaced->published_ = true;  // kept where it stepped aside
    }
    throw Refused("cannot put " + target.string() + " in place: " + std::strerror(failure));
  }
  published_ = true;
}

}  // namespace devkit
