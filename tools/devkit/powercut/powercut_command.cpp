/*
 * Declares the command line of the power-cut sweep and its merge subcommand, and runs whichever
 * one was given. Parsing fills an options object held by a shared pointer; the callback then
 * completes the request (launcher, symbols, checks, shard) before it starts the sweep. A whole
 * sweep and a merge both end in report_sweep, which prints first and then throws for an exit code
 * other than success. A single shard prints its JSON and gives no verdict.
 */
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>
#include <thread>

#include "commands.h"
#include "json_text.h"
#include "powercut_shards.h"
#include "powercut_sweep.h"
#include "runner_start.h"

namespace {

// Most options are bound straight into `request`; the checks, the shard and the launcher stay as
// typed until powercut() turns them into the request's own fields.
struct PowercutOptions {
  devkit::SweepRequest request;
  std::string qemu = "qemu-i386";
  std::string launcher;
  std::vector<std::string> checks;
  std::string shard;
  bool json = false;
};

struct MergeOptions {
  std::vector<std::string> shards;
  bool json = false;
};

// A "\r" counter on a terminal; elsewhere a line every few seconds, so that
// a log shows that a long sweep goes on.
devkit::SweepProgress progress_on_stderr() {
  using Clock = std::chrono::steady_clock;
  // Asked once, when the callback is made, so that one sweep does not mix the two styles of
  // output.
  const bool terminal = isatty(STDERR_FILENO) != 0;
  // The callback keeps the time of its last line as its own state, hence `mutable`. It starts at
  // the time of creation, so off a terminal the first line comes after 5 seconds, or at once when
  // the sweep is done sooner.
  return [terminal, last_line = Clock::now()](std::size_t done, std::size_t total) mutable {
    const std::string counter = "powercut: " + std::to_string(done) + "/" + std::to_string(total) + " cut points";
    if (terminal) {
      // Each counter overwrites the one before it; only the last one, at done == total, ends the
      // line, so that later messages start on a fresh one.
      std::cerr << "\r" << counter << (done == total ? "\n" : "") << std::flush;
    } else if (Clock::now() - last_line >= std::chrono::seconds(5) || done == total) {
      std::cerr << counter << "\n";
      last_line = Clock::now();
    }
  };
}

// The report on standard output and the sweep's exit code, whole or merged.
void report_sweep(const devkit::SweepReport& report, bool json) {
  // The report goes out before the switch below throws, so that a bricked or unrepeated sweep
  // still leaves its full report on standard output.
  if (json) {
    std::cout << devkit::json_text(devkit::sweep_json(report), 2) << "\n";
  } else {
    std::cout << devkit::sweep_table(report);
  }
  // CLI::RuntimeError carries the exit code out of the command's callback. The verdict that every
  // point boots has no case here: the function just returns.
  switch (devkit::sweep_exit_code(report)) {
    case devkit::sweep_bricked:
      std::cerr << "devkit: at some cut points the device does not boot after the power cut\n";
      throw CLI::RuntimeError(devkit::sweep_bricked);
    case devkit::sweep_not_repeated:
      std::cerr << "devkit: some cut points were not reached (the runs did not repeat themselves); none bricks the "
                   "device\n";
      throw CLI::RuntimeError(devkit::sweep_not_repeated);
  }
}

void powercut(PowercutOptions& options) {
  // Tested here and not with CLI11's required(), which would also demand the container and the
  // runner of `powercut merge`, since merge is a subcommand of this command.
  if (options.request.container.empty()) throw CLI::RequiredError("container");
  if (options.request.runner.empty()) throw CLI::RequiredError("--runner");
  // The order given on the command line is kept: failed_nvol_check reports the first check that
  // fails, and a shard's identity lists the checks in this order.
  for (const std::string& check : options.checks) options.request.checks.push_back(devkit::parse_nvol_check(check));
  // An explicit launcher wins; without one the runner is started directly where the kernel runs
  // i386 programs, and through qemu elsewhere.
  options.request.launcher = !options.launcher.empty()      ? options.launcher
                             : devkit::kernel_runs_i386() ? ""
                                                          : options.qemu;
  // The symbol file beside the container, if any, names the stores'
  // functions; coverage needs it.
  const bool coverage = !options.request.coverage.empty();
  // A relative folder is resolved against the current one before any run starts.
  if (coverage) options.request.coverage = std::filesystem::absolute(options.request.coverage).string();
  if (options.request.symbols.empty()) {
    const std::string beside = std::filesystem::path(options.request.container).replace_extension(".sym").string();
    // For device.bin the name tried is device.sym. Without coverage a file that is not there
    // leaves the symbols empty, and the sweep goes on without them; with coverage the name is
    // passed on even then, since coverage cannot do without it.
    if (coverage || std::filesystem::is_regular_file(beside)) options.request.symbols = beside;
  }
  if (options.shard.empty()) {
    report_sweep(devkit::run_sweep(options.request, progress_on_stderr()), options.json);
    return;
  }
  // Whatever it finds, a shard says it in its JSON alone: the merge of all
  // the shards tells the sweep's outcome.
  options.request.shard = devkit::parse_shard(options.shard);
  // The container and the runner are hashed before the sweep, so the identity describes the files
  // as they were when it began.
  const nlohmann::ordered_json identity = devkit::sweep_identity(options.request);
  const devkit::SweepReport report = devkit::run_sweep(options.request, progress_on_stderr());
  std::cout << devkit::json_text(devkit::shard_json(report, options.request.shard, identity), 2) << "\n";
}

void add_merge_command(CLI::App& powercut) {
  auto* command = powercut.add_subcommand(
      "merge",
      "Merge the JSON of every shard of one sweep (powercut --shard I/N --json) into the sweep's report, with the "
      "exit code of the sweep run whole; refused when the shards come from sweeps that differ or some are missing");
  // CLI11 keeps references to these fields and fills them after this function has returned. The
  // callback's copy of the shared pointer keeps them alive until then; a local object would leave
  // the references dangling.
  auto options = std::make_shared<MergeOptions>();
  command->add_option("shards", options->shards, "The shards' JSON files")->required();
  command->add_flag("--json", options->json, "A JSON document instead of the table");
  command->callback([options] { report_sweep(devkit::merge_shards(options->shards), options->json); });
}

}  // namespace

void add_powercut_command(CLI::App& app) {
  auto* command = app.add_subcommand(
      "powercut",
      "Cut the power before each write event of the runner into the container, in turn, boot the device again "
      "and report for every cut point whether it boots, fails its check, is refused or crashes; exit code 3 when any "
      "cut point bricks the device, else 4 when some cut points were not reached (the runs did not repeat "
      "themselves), 0 when every cut point boots");
  // Held by the callback at the end, as in add_merge_command; `request` below is a reference into
  // this same object, so the options bound to it live as long.
  auto options = std::make_shared<PowercutOptions>();
  devkit::SweepRequest& request = options->request;
  command->add_option("container", request.container, "The container (device.bin) to sweep; left unchanged (required)");
  command->add_option("--runner", request.runner,
                      "The runner: the i386 Linux runner (devrunner) or devrunner.exe (required)");
  auto* qemu = command->add_option("--qemu", options->qemu, "qemu-i386 to run the runner with, where the kernel needs one")
                   ->capture_default_str();
  command->add_option("--launcher", options->launcher,
                      "A program that starts the runner, given the runner and its arguments: devrunner.exe runs "
                      "through one such as scripts/wine32-run")
      ->excludes(qemu);
  auto* every = command->add_option("--every", request.choice.every, "Cut before write events 1, 1+K, 1+2K, ... and "
                                                                     "the last")
                    ->check(CLI::PositiveNumber);
  auto* sample = command->add_option("--sample", request.choice.sample,
                                     "Cut before this many write events chosen from the seed")
                     ->check(CLI::PositiveNumber)
                     ->excludes(every);
  command->add_option("--seed", request.choice.seed, "The seed of --sample")->needs(sample)->capture_default_str();
  command->add_flag("--torn", request.choice.torn,
                    "Also cut in the middle of each chosen firmware store of W bytes, after its first 1 to W-1 bytes "
                    "(cut point K:J)");
  // hardware_concurrency() may return 0 when the count is unknown, hence the floor of 1. The value
  // has to be set before capture_default_str() below, which records the default that the help
  // shows.
  request.jobs = std::max(1U, std::thread::hardware_concurrency());
  command->add_option("--jobs", request.jobs, "Cut points run at the same time")
      ->check(CLI::PositiveNumber)
      ->capture_default_str();
  command->add_option("--timeout", request.timeout_seconds, "The runner's -timeout for the boot after each cut, in seconds")
      ->check(CLI::Range(1U, 4294967U))
      ->capture_default_str();
  // The parser of the check doubles as its validator, so that a malformed text is turned down
  // while the command line is read; powercut() parses the text again for its value.
  command->add_option("--check", options->checks,
                      "nvol+OFFSET=VALUE: this byte of the non-volatile area must hold VALUE after every boot "
                      "(repeatable)")
      ->check(validator_of(devkit::parse_nvol_check, "nvol+OFFSET=VALUE"));
  command->add_option("--coverage", request.coverage,
                      "Sum the coverage of a firmware built with coverage over every run into this folder's .gcda "
                      "files");
  command->add_option("--symbols", request.symbols,
                      "The container's symbol file, for --coverage and for the functions and source lines of the "
                      "stores in the firmware's words (default: the container's name with .sym, when there is one)");
  command->add_flag("--own-boots", request.own_boots,
                    "Boot every cut point with a start of the runner's own, never from a sweep server's snapshot "
                    "(the same table, slower)");
  // Declared before --shard, which needs this option's pointer to demand --json.
  auto* json = command->add_flag("--json", options->json, "A JSON document instead of the table");
  command->add_option("--shard", options->shard,
                      "I/N: run shard I (0 to N-1) of the sweep, every N-th of its cut points from the I-th, for "
                      "powercut merge; its JSON goes to standard output, its exit code is 0 unless it cannot run")
      ->check(validator_of(devkit::parse_shard, "I/N"))
      ->needs(json);
  add_merge_command(*command);
  // CLI11 runs this callback for `powercut merge` as well, since the parent command was parsed
  // too. Without the early return a merge would go on to powercut() and fail for want of a
  // container.
  command->callback([options, command] {
    if (command->got_subcommand("merge")) return;
    powercut(*options);
  });
}
