#include "fuzz_campaign.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "external_tools.h"
#include "file_bytes.h"
#include "fuzz_folder.h"
#include "fuzz_replay.h"
#include "refused.h"
#include "runner_start.h"
#include "stop_signals.h"

namespace devkit {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t first_boot_timeout_seconds = 10;
constexpr auto progress_period = std::chrono::seconds(5);
// What afl-fuzz may take past its -V to end (its last calibrations, the
// fork server's end) before devkit stops it, and to stop once asked.
constexpr auto end_margin = std::chrono::seconds(60);
constexpr auto stop_margin = std::chrono::seconds(15);

std::string read_text(const fs::path& file) {
  const std::vector<std::uint8_t> bytes = read_file_bytes(file.string());
  return {bytes.begin(), bytes.end()};
}

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

bool afl_fuzz_on_path() {
  const char* path = std::getenv("PATH");
  std::string_view folders = path == nullptr ? "" : path;
  while (true) {
    const std::size_t colon = folders.find(':');
    const fs::path folder(folders.substr(0, colon));
    if (!folder.empty() && access((folder / "afl-fuzz").c_str(), X_OK) == 0) return true;
    if (colon == std::string_view::npos) return false;
    folders.remove_prefix(colon + 1);
  }
}

// A Linux runner is an ELF program; devrunner.exe (MZ) cannot fork.
void check_runner_program(const fs::path& runner) {
  std::error_code error;
  if (!fs::is_regular_file(runner, error)) throw Refused(runner.string() + ": no runner there");
  const std::vector<std::uint8_t> bytes = read_file_bytes(runner.string());
  if (bytes.size() >= 2 && bytes[0] == 'M' && bytes[1] == 'Z') {
    throw Refused(runner.string() + " is a Windows runner, which cannot fuzz: snapshot boots need fork, which "
                                    "Windows does not have; give the Linux runner (devrunner)");
  }
  if (bytes.size() < 4 || bytes[0] != 0x7F || bytes[1] != 'E' || bytes[2] != 'L' || bytes[3] != 'F') {
    throw Refused(runner.string() + " is no runner program (no ELF file)");
  }
}

std::string symbols_of(const FuzzRequest& request) {
  if (!request.symbols.empty()) return request.symbols;
  const fs::path beside = fs::path(request.container).replace_extension(".sym");
  std::error_code error;
  return fs::is_regular_file(beside, error) ? beside.string() : "";
}

// Nothing in `root` but bin/, seeds/ and dev/ with device.bin and
// device.sym: what a boot left (the state file, a log) is no part of the
// snapshot.
void keep_only_the_device(const fs::path& root) {
  for (const fs::directory_entry& entry : fs::directory_iterator(root)) {
    const fs::path name = entry.path().filename();
    if (name != "bin" && name != "dev" && name != "seeds") fs::remove_all(entry.path());
  }
  for (const fs::directory_entry& entry : fs::directory_iterator(root / "dev")) {
    const fs::path name = entry.path().filename();
    if (name != "device.bin" && name != "device.sym") fs::remove_all(entry.path());
  }
}

void boot_once(const FuzzFolder& staged) {
  RunnerCall call;
  call.device_folder = "dev";
  call.timeout_seconds = first_boot_timeout_seconds;
  const RunnerOutcome booted = run_runner(staged, call);
  if (booted.status != 0) {
    throw Refused("the container does not boot cleanly on the runner (exit code " + std::to_string(booted.status) +
                  (booted.errors.empty() ? "" : ": " + first_line(booted.errors)) +
                  "); devkit boot tells why");
  }
}

// The runner replays the seed in its snapshot mode: one that refuses it, or
// knows no such mode and boots as usual (its log appears), cannot be fuzzed.
void check_snapshot_replay(const FuzzFolder& staged) {
  RunnerCall call;
  call.device_folder = "dev";
  call.timeout_seconds = std::max<std::uint32_t>(1, (staged.settings.timeout_ms + 999) / 1000);
  call.environment = fuzz_variables(staged.settings);
  call.options = {"-uselogfile"};
  call.input = staged.seeds() / "window";
  const RunnerOutcome replayed = run_runner(staged, call);
  if (replayed.status == 1) throw Refused("the runner refuses to fuzz: " + first_line(replayed.errors));
  if (fs::exists(staged.device() / "device_log.txt")) {
    throw Refused("the runner knows no snapshot boots: it booted as usual under DEVRUNNER_FUZZ");
  }
  if (replayed.status != 0) {
    throw Refused("the container's own window bytes do not replay cleanly (exit code " +
                  std::to_string(replayed.status) + "); devkit boot tells why");
  }
  keep_only_the_device(staged.out);
}

// A new fuzz folder at request.out, from a folder beside it.
FuzzFolder prepare(const FuzzRequest& request, const FuzzSettings& settings, const fs::path& runner,
                   const std::string& launcher) {
  const fs::path out(request.out);
  if (!fs::is_directory(fs::absolute(out).parent_path())) {
    throw Refused(out.string() + ": the folder it lies in is not there");
  }
  StagingFolder staging(out);
  FuzzFolder staged{staging.path(), settings, launcher};
  staged.settings.runner = place_runner(runner, staging.path() / "bin").filename().string();
  fs::create_directories(staged.device());
  copy_to_new_file(request.container, (staged.device() / "device.bin").string());
  if (const std::string symbols = symbols_of(request); !symbols.empty()) {
    copy_to_new_file(symbols, (staged.device() / "device.sym").string());
  }
  boot_once(staged);
  keep_only_the_device(staged.out);
  const std::vector<std::uint8_t> booted = read_file_bytes((staged.device() / "device.bin").string());
  check_fuzz_window(booted, settings.window);
  fs::create_directories(staged.seeds());
  write_file_bytes((staged.seeds() / "window").string(), fuzz_seed(booted, settings.window, settings.power_cut));
  check_snapshot_replay(staged);
  const std::string marker = fuzz_settings_json(staged.settings);
  write_file_bytes((staging.path() / fuzz_marker_name).string(), {marker.begin(), marker.end()});
  staging.publish(out, false);
  return {out, staged.settings, launcher};
}

// The earlier run in request.out, when it fuzzed the same container the same way.
FuzzFolder take_up(const FuzzRequest& request, const FuzzSettings& settings, const std::string& launcher) {
  FuzzFolder folder = open_fuzz_folder(request.out, request.qemu);
  const FuzzSettings& earlier = folder.settings;
  if (earlier.window != settings.window || earlier.power_cut != settings.power_cut ||
      earlier.self_check != settings.self_check || earlier.container_sha256 != settings.container_sha256) {
    throw Refused(request.out + " holds a fuzz run of another container, window or mode (" +
                  fuzz_window_text(earlier.window) + (earlier.power_cut ? ", power cuts" : "") +
                  (earlier.self_check ? ", self-checks" : "") + "): give another folder");
  }
  // Findings of one folder are replayed on one runner: another one is no
  // continuation of the run.
  const fs::path runner_in_out = folder.out / folder.runner_in_out();
  if (!request.runner.empty() && read_file_bytes(request.runner) != read_file_bytes(runner_in_out.string())) {
    throw Refused(request.out + " was fuzzed on another runner than " + request.runner + ": give another folder");
  }
  // The new -t is the folder's from now on, so that its report replays with it.
  if (folder.settings.timeout_ms != settings.timeout_ms) {
    folder.settings.timeout_ms = settings.timeout_ms;
    const std::string marker = fuzz_settings_json(folder.settings);
    write_file_bytes((folder.out / fuzz_marker_name).string(), {marker.begin(), marker.end()});
  }
  folder.launcher = launcher;
  return folder;
}

struct Instance {
  std::string name;
  int pid = -1;
  std::optional<int> status;
};

std::vector<std::string> afl_command(const FuzzFolder& folder, const FuzzRequest& request, const std::string& name) {
  const bool main = name == "main";
  std::vector<std::string> command{"afl-fuzz", "-i", fs::absolute(folder.seeds()).string(), "-o",
                                   fs::absolute(folder.findings()).string(),
                                   "-t", std::to_string(folder.settings.timeout_ms), main ? "-M" : "-S", name};
  if (main) command.push_back("-D");
  if (request.seconds) command.insert(command.end(), {"-V", std::to_string(*request.seconds)});
  command.insert(command.end(), request.afl_options.begin(), request.afl_options.end());
  command.push_back("--");
  if (!folder.launcher.empty()) command.push_back(folder.launcher);
  command.insert(command.end(), {folder.runner_in_out().string(), "-fw", "dev"});
  return command;
}

Instance start_instance(const FuzzFolder& folder, const FuzzRequest& request, const std::string& name) {
  const bool screen = name == "main" && request.screen;
  ProgramSetup setup;
  setup.no_input = !screen;
  // The screen's instance shares the terminal's Ctrl-C, which ends it as it
  // ends devkit; the others hear of the stop from devkit.
  setup.own_process_group = !screen;
  setup.working_folder = fs::absolute(folder.out).string();  // where the runner starts (fuzz_folder.h)
  if (!screen) {
    setup.output_file = (folder.logs() / (name + ".txt")).string();
    setup.error_file = (folder.logs() / (name + ".errors.txt")).string();
  }
  setup.environment_changes = fuzz_variables(folder.settings);
  setup.environment_changes.insert(setup.environment_changes.end(),
                                   {"DEVRUNNER_POWER_CUT", "DEVRUNNER_COVERAGE", "AFL_SKIP_CPUFREQ=1",
                                    "AFL_I_DONT_CARE_ABOUT_MISSING_CRASHES=1", "AFL_NO_AFFINITY=1",
                                    "AFL_AUTORESUME=1"});
  if (!screen) setup.environment_changes.push_back("AFL_NO_UI=1");
  if (!folder.launcher.empty()) setup.environment_changes.push_back("AFL_SKIP_BIN_CHECK=1");
  return {name, start_program(afl_command(folder, request, name), setup), std::nullopt};
}

// Asks each instance still running to end as Ctrl-C would (afl-fuzz then
// ends its fork server), and kills one that lingers.
void stop_instances(std::vector<Instance>& instances) {
  for (Instance& instance : instances) {
    if (!instance.status) ::kill(instance.pid, SIGINT);
  }
  const auto deadline = Clock::now() + stop_margin;
  for (Instance& instance : instances) {
    while (!instance.status && !(instance.status = program_ended(instance.pid, false)) && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!instance.status) instance.status = kill_process_group(instance.pid);
  }
}

// Why afl-fuzz gave up, from its log: the line of its abort.
std::string afl_failure(const FuzzFolder& folder, const Instance& instance, bool screen) {
  std::string why = "afl-fuzz (" + instance.name + ") ended with exit code " + std::to_string(*instance.status);
  if (screen) return why + ": its screen says why";
  const fs::path log = folder.logs() / (instance.name + ".txt");
  std::string text = fs::exists(log) ? read_text(log) : "";
  std::size_t abort = text.find("PROGRAM ABORT");
  if (abort == std::string::npos) abort = text.find("SYSTEM ERROR");
  if (abort != std::string::npos) {
    std::string line = first_line(text.substr(abort));
    std::string plain;
    for (std::size_t i = 0; i < line.size(); ++i) {
      if (line[i] == '\x1b') {  // its colours
        while (i < line.size() && line[i] != 'm') ++i;
      } else {
        plain += line[i];
      }
    }
    why += ": " + plain;
  }
  return why + " (" + log.string() + ")";
}

int fuzz_instances(const FuzzFolder& folder, const FuzzRequest& request, const FuzzProgressSink& progress) {
  fs::create_directories(folder.logs());
  std::vector<Instance> instances;
  int stop_signal = 0;
  try {
    instances.push_back(start_instance(folder, request, "main"));
    for (unsigned i = 2; i <= request.jobs; ++i) instances.push_back(start_instance(folder, request, "s" + std::to_string(i)));
    const std::optional<Clock::time_point> deadline =
        request.seconds ? std::optional(Clock::now() + std::chrono::seconds(*request.seconds) + end_margin)
                        : std::nullopt;
    auto last_progress = Clock::now();
    while (true) {
      bool ended = false;
      for (Instance& instance : instances) {
        if (!instance.status) instance.status = program_ended(instance.pid, false);
        ended = ended || instance.status.has_value();
      }
      if (ended || (deadline && Clock::now() > *deadline)) break;
      if (!request.screen && Clock::now() - last_progress >= progress_period) {
        progress(read_progress(folder.out.string()));
        last_progress = Clock::now();
      }
      pause_unless_stopped(std::chrono::milliseconds(200));
    }
  } catch (const Stopped& stop) {
    stop_signal = stop.signal;
  }
  stop_instances(instances);
  // The report still comes; a second stop ends it too.
  if (stop_signal != 0) forget_stop();
  if (!request.screen) progress(read_progress(folder.out.string()));
  const Instance& main = instances.front();
  if (stop_signal == 0 && *main.status != 0 && *main.status != 128 + SIGINT) {
    throw Refused(afl_failure(folder, main, request.screen));
  }
  return stop_signal;
}

}  // namespace

std::string runner_beside_devkit() {
  std::error_code error;
  const fs::path executable = fs::read_symlink("/proc/self/exe", error);
  if (error) throw Refused("cannot tell where devkit lies: give --runner");
  const fs::path runner = executable.parent_path() / "devrunner";
  if (!fs::exists(runner, error)) throw Refused("no Linux runner beside devkit (" + runner.string() + "): give --runner");
  return runner.string();
}

FuzzProgress read_progress(const std::string& out) {
  std::vector<FuzzProgress> instances;
  std::error_code error;
  const fs::path findings = fs::path(out) / "findings";
  if (!fs::is_directory(findings, error)) return {};
  // afl-fuzz rewrites fuzzer_stats once a minute or so; its folders tell the
  // paths, crashes and hangs as they come.
  const auto inputs_in = [](const fs::path& folder) {
    std::uint64_t count = 0;
    std::error_code none;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder, none)) {
      count += entry.path().filename().string().starts_with("id:") ? 1 : 0;
    }
    return count;
  };
  for (const fs::directory_entry& entry : fs::directory_iterator(findings, error)) {
    const fs::path stats = entry.path() / "fuzzer_stats";
    FuzzProgress instance = fs::is_regular_file(stats, error) ? parse_fuzzer_stats(read_text(stats)) : FuzzProgress{};
    instance.paths = std::max(instance.paths, inputs_in(entry.path() / "queue"));
    instance.crashes = std::max(instance.crashes, inputs_in(entry.path() / "crashes"));
    instance.hangs = std::max(instance.hangs, inputs_in(entry.path() / "hangs"));
    instances.push_back(instance);
  }
  return total_progress(instances);
}

FuzzOutcome run_fuzz(const FuzzRequest& request, const FuzzNotice& notice, const FuzzProgressSink& progress) {
  const StopSignals stops;
  const OutState state = out_state(request.out);
  if (!afl_fuzz_on_path()) {
    throw Refused("afl-fuzz is not on the PATH: install Debian's afl++ (scripts/setup.sh does)");
  }
  const fs::path runner = request.runner.empty() ? runner_beside_devkit() : request.runner;
  check_runner_program(runner);
  const std::vector<std::uint8_t> container = read_file_bytes(request.container);
  FuzzSettings settings{request.window, request.power_cut, request.self_check, request.timeout_ms,
                        sha256_text(container), "", false};
  try {
    settings.blind = !imports_coverage(container);
  } catch (const std::exception&) {
    throw Refused(request.container + " is no container that devkit can read");
  }
  const std::string launcher = kernel_runs_i386() ? "" : request.qemu;
  throw_if_stopped();
  const FuzzFolder folder = state == OutState::ours ? take_up(request, settings, launcher)
                                                    : prepare(request, settings, runner, launcher);
  if (folder.settings.blind) {
    notice("devkit fuzz: the firmware imports no __sanitizer_cov_trace_pc, so afl-fuzz fuzzes it blind, without "
           "coverage (build it with device_firmware_add(... FUZZ))");
  }
  FuzzOutcome outcome;
  outcome.stop_signal = fuzz_instances(folder, request, progress);
  outcome.report = make_fuzz_report(folder);
  return outcome;
}

}  // namespace devkit
