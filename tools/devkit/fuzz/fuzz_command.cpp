#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <memory>

#include "commands.h"
#include "exit_codes.h"
#include "fuzz_campaign.h"
#include "fuzz_folder.h"
#include "fuzz_replay.h"
#include "json_text.h"
#include "stop_signals.h"

namespace {

namespace fs = std::filesystem;

struct FuzzOptions {
  devkit::FuzzRequest request;
  std::string window;
  bool quiet = false;
};

struct ReportOptions {
  std::string out;
  std::string qemu = "qemu-i386";
  bool json = false;
};

struct ReproOptions {
  std::string input;
  std::string out;
  std::string folder;
  std::string qemu = "qemu-i386";
};

// A verdict: crashes or hangs found.
void end_with_verdict(const devkit::FuzzReport& report) {
  if (!report.groups.empty()) throw CLI::RuntimeError(devkit::exit_failed);
}

void fuzz(FuzzOptions& options) {
  devkit::FuzzRequest& request = options.request;
  if (request.container.empty()) throw CLI::RequiredError("container");
  if (request.out.empty()) throw CLI::RequiredError("out");
  if (options.window.empty()) throw CLI::RequiredError("--window");
  request.window = devkit::parse_fuzz_window(options.window);
  request.screen = !options.quiet && isatty(STDOUT_FILENO) != 0;
  const devkit::FuzzOutcome outcome = devkit::run_fuzz(
      request, [](const std::string& line) { std::cerr << line << std::endl; },
      [](const devkit::FuzzProgress& progress) { std::cerr << devkit::progress_line(progress) << std::endl; });
  std::cout << devkit::report_text(outcome.report) << std::flush;
  if (outcome.stop_signal != 0) throw devkit::Stopped{outcome.stop_signal};
  end_with_verdict(outcome.report);
}

// The fuzz folder that `input` lies in, a few levels up (OUT/findings/NAME/crashes/id:...).
fs::path fuzz_folder_of(const fs::path& input) {
  for (fs::path folder = fs::absolute(input).parent_path(); folder.has_relative_path(); folder = folder.parent_path()) {
    if (fs::is_regular_file(folder / devkit::fuzz_marker_name)) return folder;
  }
  throw devkit::Refused(input.string() + " lies in no devkit fuzz folder: give --out");
}

// A folder name for the input's reproduction: afl-fuzz names its inputs
// with ':' and ',', which some tools take for separators.
std::string plain_name(const std::string& name) {
  std::string plain;
  for (const char c : name) plain += std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' ? c : '_';
  return plain;
}

void add_report_command(CLI::App& fuzz_command) {
  auto* command = fuzz_command.add_subcommand(
      "report",
      "Replay every crash and hang of a fuzz run once on the Linux runner and group them by where they happen "
      "(function and source line from device.sym), each group with a folder OUT/report/N that reproduces it: "
      "the container with the input in its window, on which the runner writes the crash report; exit code 3 "
      "when there are any, 0 when none");
  auto options = std::make_shared<ReportOptions>();
  command->add_option("out", options->out, "The fuzz run's folder (OUT of devkit fuzz)")->required();
  command->add_option("--qemu", options->qemu, "qemu-i386 to run the runner with, where the kernel needs one")
      ->capture_default_str();
  command->add_flag("--json", options->json, "The report as a JSON document (OUT/report/report.json)");
  command->callback([options] {
    const devkit::StopSignals stops;
    const devkit::FuzzReport report = devkit::make_fuzz_report(devkit::open_fuzz_folder(options->out, options->qemu));
    std::cout << (options->json ? devkit::json_text(devkit::report_json(report), 2) + "\n" : devkit::report_text(report))
              << std::flush;
    end_with_verdict(report);
  });
}

void add_repro_command(CLI::App& fuzz_command) {
  auto* command = fuzz_command.add_subcommand(
      "repro",
      "Replay one input of a fuzz run on the Linux runner, say where it crashes, and write a folder that "
      "reproduces it: the container with the input in its window, its symbol file, the input, and the crash "
      "report the runner writes on that container; exit code 3 when it crashes or hangs, 0 when not");
  auto options = std::make_shared<ReproOptions>();
  command->add_option("input", options->input, "The input (a file in OUT/findings/NAME/crashes or hangs)")->required();
  command->add_option("--out", options->out, "The fuzz run's folder (default: the one the input lies in)");
  command->add_option("-o", options->folder,
                      "The folder to write, absent or empty (default: OUT/repro/ and the input's name)");
  command->add_option("--qemu", options->qemu, "qemu-i386 to run the runner with, where the kernel needs one")
      ->capture_default_str();
  command->callback([options] {
    const devkit::StopSignals stops;
    const fs::path out = options->out.empty() ? fuzz_folder_of(options->input) : fs::path(options->out);
    const devkit::FuzzFolder folder = devkit::open_fuzz_folder(out, options->qemu);
    const fs::path target = !options->folder.empty()
                                ? fs::path(options->folder)
                                : out / "repro" / plain_name(fs::path(options->input).filename().string());
    devkit::FuzzReport report{out.string(), folder.settings.blind, {}};
    report.groups.push_back(devkit::reproduce_input(folder, options->input, target));
    const devkit::FindingPlace& place = report.groups.front().place;
    const bool reproduced = !place.address.empty() || place.what.starts_with("a failed self-check");
    std::cout << devkit::report_text(report) << std::flush;
    if (reproduced) throw CLI::RuntimeError(devkit::exit_failed);
  });
}

}  // namespace

void add_fuzz_command(CLI::App& app) {
  auto* command = app.add_subcommand(
      "fuzz",
      "Fuzz a window of the non-volatile area with afl-fuzz on the Linux runner, in the folder OUT, and report "
      "the crashes and hangs by place, each with a container that reproduces it");
  auto options = std::make_shared<FuzzOptions>();
  devkit::FuzzRequest& request = options->request;
  command->add_option("container", request.container, "The container (device.bin) to fuzz; left unchanged");
  command->add_option("out", request.out, "The folder of the fuzz run");
  command->add_option("afl-options", request.afl_options, "After --: options for afl-fuzz");
  command->add_option("--window", options->window,
                      "nvol+OFFSET:LENGTH: the bytes of the non-volatile area that an input fills (behind the boot "
                      "control block, inside the area)")
      ->check(validator_of(devkit::parse_fuzz_window, "nvol+OFFSET:LENGTH"));
  command->add_option("--runner", request.runner, "The i386 Linux runner (default: devrunner beside devkit)");
  command->add_option("--qemu", request.qemu, "qemu-i386 to run the runner with, where the kernel needs one")
      ->capture_default_str();
  command->add_option("--symbols", request.symbols,
                      "The container's symbol file, for the report's names (default: the container's name with "
                      ".sym, when there is one)");
  command->add_option("--jobs", request.jobs, "afl-fuzz instances: one main and N-1 secondaries")
      ->check(CLI::Range(1U, 256U))
      ->capture_default_str();
  command->add_option("--time", request.seconds,
                      "Stop after S seconds of fuzzing (afl-fuzz's -V); without it, until Ctrl-C or SIGTERM")
      ->check(CLI::Range(1U, 31536000U));
  command->add_option("--timeout", request.timeout_ms, "An input that runs longer than MS milliseconds hangs (afl-fuzz's -t)")
      ->check(CLI::Range(10U, 3600000U))
      ->capture_default_str();
  command->add_flag("--power-cut", request.power_cut,
                    "Power-loss fuzzing: an input also picks a write event at which the power is cut, and the "
                    "device boots again");
  command->add_flag("--self-check", request.self_check, "A failed self-check (ReportSelfCheck(0)) is a crash");
  command->add_flag("--quiet", options->quiet,
                    "No afl-fuzz screen: a line every few seconds on standard error (inputs/s, paths, crashes, "
                    "hangs), as when standard output is no terminal");
  add_report_command(*command);
  add_repro_command(*command);
  command->callback([command, options] {
    if (command->got_subcommand("report") || command->got_subcommand("repro")) return;
    fuzz(*options);
  });
}
