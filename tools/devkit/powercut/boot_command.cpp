/*
 * Adds the boot command to devkit's command line. Parsing fills a shared BootOptions; the callback
 * completes its BootRequest, hands it to run_boot and prints the runner's lines, then one verdict
 * line. A boot with another outcome than `boots` leaves as a CLI::RuntimeError carrying
 * exit_failed, which main turns into the exit code, while a Refused passes through here to main,
 * which prints it.
 */
#include <filesystem>
#include <iostream>
#include <memory>

#include "boot_run.h"
#include "commands.h"
#include "exit_codes.h"
#include "runner_start.h"

namespace {

// The options that need work after parsing (qemu, launcher, checks) are kept beside the request;
// the others are bound straight to its fields.
struct BootOptions {
  devkit::BootRequest request;
  std::string qemu = "qemu-i386";
  std::string launcher;
  std::vector<std::string> checks;
};

// What the runner said, in the order it matters to whoever reads a failed
// test: its standard error as it is, its log's entries, its crash report.
void show_runner_lines(const devkit::BootResult& result) {
  std::cerr << result.errors << std::flush;
  for (const std::string& entry : devkit::log_entries(result.log)) std::cout << "device_log.txt: " << entry << "\n";
  if (result.crash_report) {
    std::cout << "device_crash.txt:\n" << *result.crash_report;
    // Ends a report that lacks its last line break, so that the verdict still starts a line of its
    // own.
    if (!result.crash_report->empty() && !result.crash_report->ends_with('\n')) std::cout << "\n";
  }
}

void boot(BootOptions& options) {
  devkit::BootRequest& request = options.request;
  // The --check option is validated with the same parser, so malformed text is a usage error
  // before this runs.
  for (const std::string& check : options.checks) request.checks.push_back(devkit::parse_nvol_check(check));
  // A given launcher wins. Without one, --qemu counts only where the kernel cannot run i386
  // programs itself; elsewhere the runner is started directly.
  request.launcher = !options.launcher.empty()      ? options.launcher
                     : devkit::kernel_runs_i386() ? ""
                                                  : options.qemu;
  if (request.symbols.empty()) {
    // For out/device.bin this looks for out/device.sym. Its absence is no error, unlike that of a
    // file named with --symbols, which boot_container refuses.
    const std::filesystem::path beside = std::filesystem::path(request.container).replace_extension(".sym");
    if (std::filesystem::is_regular_file(beside)) request.symbols = beside.string();
  }
  const devkit::BootResult result = devkit::run_boot(request);
  show_runner_lines(result);
  const devkit::BootVerdict& verdict = result.verdict;
  // For example "devkit boot: check-failed: nvol+0x2 is 0x0, not 0x7"; a boot that passed has no
  // detail and no second colon.
  std::cout << "devkit boot: " << devkit::boot_outcome_name(verdict.outcome)
            << (verdict.detail.empty() ? "" : ": " + verdict.detail) << std::endl;
  // A CLI11 callback returns nothing, so the exit code travels as an exception. main prints
  // nothing for it, which is why the verdict must be written first.
  if (verdict.outcome != devkit::BootOutcome::boots) throw CLI::RuntimeError(devkit::exit_failed);
}

}  // namespace

void add_boot_command(CLI::App& app) {
  auto* command = app.add_subcommand(
      "boot",
      "Boot a fresh copy of the container on a runner, with every reboot the firmware asks for, pass the runner's "
      "lines through and tell in one last line how the boot ended, in a power-cut sweep's words (boots, "
      "check-failed, refused, crash, timeout); exit code 0 when every pass ended cleanly and every --check holds, "
      "3 when not, 1 when it could not run");
  // Shared, because the option bindings and the callback use it after this function has returned;
  // the callback's copy of the pointer keeps it alive.
  auto options = std::make_shared<BootOptions>();
  devkit::BootRequest& request = options->request;
  command->add_option("container", request.container, "The container (device.bin) to boot; left unchanged")
      ->required();
  command->add_option("--runner", request.runner, "The runner: the i386 Linux runner (devrunner) or devrunner.exe")
      ->required();
  auto* qemu = command->add_option("--qemu", options->qemu, "qemu-i386 to run the runner with, where the kernel needs one")
                   ->capture_default_str();
  // Excludes --qemu, since both are sources for the one request.launcher.
  command->add_option("--launcher", options->launcher,
                      "A program that starts the runner, given the runner and its arguments: devrunner.exe runs "
                      "through the kit's bin/devrunner-wine")
      ->excludes(qemu);
  command->add_option("--timeout", request.timeout_seconds,
                      "The runner's -timeout, in seconds; the whole run, reboots included, is killed 10 s after it")
      ->check(CLI::Range(1U, 4294967U))
      ->capture_default_str();
  command->add_option("--check", options->checks,
                      "nvol+OFFSET=VALUE: this byte of the non-volatile area must hold VALUE after the boot "
                      "(repeatable)")
      ->check(validator_of(devkit::parse_nvol_check, "nvol+OFFSET=VALUE"));
  command->add_option("--symbols", request.symbols,
                      "The container's symbol file, put beside the copy for the crash report's names (default: the "
                      "container's name with .sym, when there is one)");
  command->callback([options] { boot(*options); });
}
