#pragma once
// devkit boot: one start of a runner on a fresh copy of a container, judged
// as a test would judge it. The copy lies in a device folder of its own
// (runner_job.h), with the container's symbol file beside it, so that the
// container given stays as it is and every boot starts from it. The runner
// runs with -uselogfile (devrunner.exe's message boxes would go nowhere
// under wine) and DEVRUNNER_CI_EXIT_CODES=1, and boots again as often as the
// firmware asks; the whole run, its reboots included, ends within the
// timeout + 10 s or is killed.
//
// The boot passes when every pass ended cleanly: no firmware exception, no
// failed self-check, no refusal, the time limit never reached, and every
// non-volatile check holds in the container afterwards. Refused (Refused)
// when the container or runner is not there, or the launcher says it cannot
// start the runner (exit codes 125 to 127, as env(1) and shells use them).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nvol_check.h"
#include "powercut_verdict.h"

namespace devkit {

struct BootRequest {
  std::string runner;    // the i386 Linux runner or devrunner.exe
  std::string launcher;  // starts the runner (qemu-i386, wine); empty: the kernel runs it
  std::string container;
  std::string symbols;   // put beside the copy as device.sym; empty: none
  std::uint32_t timeout_seconds = 10;  // the runner's -timeout
  std::vector<NvolCheck> checks;
};

// A power-cut sweep's words for a boot, and `timeout` for a firmware that the
// time limit stopped (a crash, to a sweep).
enum class BootOutcome { boots, check_failed, refused, crash, timeout };

// "boots", "check-failed", "refused", "crash", "timeout".
const char* boot_outcome_name(BootOutcome outcome);

struct BootVerdict {
  BootOutcome outcome = BootOutcome::boots;
  std::string detail;  // what the runner said, or what went wrong; empty for `boots`
};

// The runner's exit codes under DEVRUNNER_CI_EXIT_CODES=1 that tell more
// than its default 0 and 1.
inline constexpr int ci_firmware_exception = 3;
inline constexpr int ci_failed_self_check = 4;
inline constexpr int ci_timeout = 5;

// The verdict on a run that `end` describes, its errors being the runner's
// standard error and its log's entries, and `failed_check` what a
// non-volatile check found (empty when they hold). A runner's lines and its
// exit code each count: one that exits 0 after "Error in Main. Exit with
// exception." (a runner without DEVRUNNER_CI_EXIT_CODES) crashed, and so
// did one that exits 3 whose lines were lost.
BootVerdict judge_boot_run(const RunnerEnd& end, const std::string& failed_check);

// The entries of a runner's log file (device_log.txt: each entry a line break
// and then "DD/MM/YYYY HH:MM:SS TEXT"), their time stamps removed; a line of
// another form stays as it is.
std::vector<std::string> log_entries(const std::string& log);

struct BootResult {
  BootVerdict verdict;
  int status = 0;            // the runner's exit code
  std::string errors;        // its standard error
  std::string log;           // its device_log.txt
  std::optional<std::string> crash_report;  // its device_crash.txt, when it wrote one
};

// Boots the container; the runner's standard output is devkit's own.
// Whether a runner's error is its own failure (no time limit, no memory, an
// unfinished-pass marker that cannot be written), no verdict about the
// firmware or its container: such a boot is a refusal, exit code 1.
bool is_runners_own_failure(std::string_view error);

BootResult run_boot(const BootRequest& request);

}  // namespace devkit
