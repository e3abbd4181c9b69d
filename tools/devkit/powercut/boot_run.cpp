/*
 * Boots a copy of a container in a temporary folder and turns what the runner left behind into one
 * verdict. run_boot wraps boot_container, which checks the paths, fills the job's folder, runs the
 * runner and collects its standard error, log and crash report. log_entries strips the log's time
 * stamps, and judge_boot_run weighs the lines against the exit code. What keeps a boot from being
 * judged leaves as Refused; a failure of the firmware comes back in the BootResult.
 */
#include "boot_run.h"

#include <cctype>
#include <filesystem>
#include <string_view>

#include "external_tools.h"
#include "file_bytes.h"
#include "refused.h"
#include "runner_job.h"
#include "stop_signals.h"

namespace devkit {
namespace {

namespace fs = std::filesystem;

// Compared as a prefix, so it stops before the number of seconds, which varies.
constexpr std::string_view timeout_report = "Error: the firmware did not return within ";
// The codes that env(1) and shells give a program that could not be started,
// and that the kit's launcher gives when what it needs is missing.
constexpr int first_not_started_status = 125;
constexpr int last_not_started_status = 127;

// A log entry's time stamp, d a digit.
constexpr std::string_view time_stamp_form = "dd/dd/dddd dd:dd:dd ";

// Each 'd' of the form takes one digit and every other character must match exactly, the last
// space included. "4/1/2027 21:40:00 short" fails at its second character, a '/' where a digit is
// due.
bool has_time_stamp(std::string_view entry) {
  constexpr std::string_view form = time_stamp_form;
  if (entry.size() < form.size()) return false;
  for (std::size_t i = 0; i < form.size(); ++i) {
    // The cast is needed because isdigit is undefined for negative values, which a plain char can
    // have.
    const bool fits = form[i] == 'd' ? std::isdigit(static_cast<unsigned char>(entry[i])) != 0 : entry[i] == form[i];
    if (!fits) return false;
  }
  return true;
}

// Tells a missing file (nullopt) from an empty one. The crash report keeps that difference; for
// the log both become an empty string.
std::optional<std::string> read_if_there(const fs::path& file) {
  if (!fs::is_regular_file(file)) return std::nullopt;
  const std::vector<std::uint8_t> bytes = read_file_bytes(file.string());
  return std::string(bytes.begin(), bytes.end());
}

// The last line of `text` that holds anything.
std::string last_line(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  // The trailing line breaks are gone by now, so "a\nb\n" gives "b", and a text of a single line
  // is returned whole.
  const std::size_t start = text.find_last_of('\n');
  return std::string(start == std::string_view::npos ? text : text.substr(start + 1));
}

// What the runner's code alone tells, for a run whose lines tell nothing.
BootVerdict verdict_of_code(int status) {
  // Called only once the lines were judged as a clean boot, so a code not listed here adds nothing
  // and the boot stands.
  switch (status) {
    case ci_firmware_exception:
      return {BootOutcome::crash, "the runner reports a firmware exception (exit code 3)"};
    case ci_failed_self_check:
      return {BootOutcome::check_failed, "the runner reports a failed self-check (exit code 4)"};
    case ci_timeout:
      return {BootOutcome::timeout, "the runner reports that the time limit stopped the firmware (exit code 5)"};
  }
  return {BootOutcome::boots, ""};
}

BootResult boot_container(const BootRequest& request) {
  if (!fs::is_regular_file(request.container)) throw Refused(request.container + ": no container there");
  std::error_code missing;
  // An absolute path is needed because the runner is started from its job's folder. The error_code
  // overload lets a missing runner be refused by the name the caller gave.
  const fs::path runner = fs::canonical(request.runner, missing);
  if (missing || !fs::is_regular_file(runner)) throw Refused(request.runner + ": no runner there");
  if (!request.symbols.empty() && !fs::is_regular_file(request.symbols)) {
    throw Refused(request.symbols + ": no symbol file there");
  }

  // Lives until the function ends, however it ends; the log, the crash report and the container
  // copy must therefore be read into memory before the return.
  const TempFolder scratch;
  const RunnerJob job = make_runner_job(runner, scratch.path());
  empty_device_folder(job, request.symbols);
  copy_to_new_file(request.container, job.container.string());
  RunnerRun run;
  run.launcher = request.launcher;
  run.timeout_seconds = request.timeout_seconds;
  run.options = {"-uselogfile"};
  // A power cut asked for elsewhere would end the boot half way.
  run.environment_changes = {"DEVRUNNER_CI_EXIT_CODES=1", "DEVRUNNER_POWER_CUT"};
  run.output_file = "";
  RunnerEnd end = run_runner_job(job, run);

  BootResult result;
  result.status = end.status;
  result.errors = end.errors;
  result.log = read_if_there(job.container.parent_path() / "device_log.txt").value_or("");
  result.crash_report = read_if_there(job.container.parent_path() / "device_crash.txt");
  // Must come before the judging, which would otherwise give a verdict on firmware that never ran.
  // A killed run is left out, since its status says nothing about the start.
  if (end.killed_after == 0 && end.status >= first_not_started_status && end.status <= last_not_started_status) {
    throw Refused("the runner could not be started (exit code " + std::to_string(end.status) +
                  "): " + last_line(end.errors));
  }
  // Joined to `end.errors` only after result.errors was copied, so the judge sees both sources
  // while the caller still gets the standard error alone.
  for (const std::string& entry : log_entries(result.log)) end.errors += entry + "\n";
  // Reads the copy after the run, as the firmware left it, and only when there are checks to make.
  const std::string failed_check =
      request.checks.empty() ? "" : failed_nvol_check(read_file_bytes(job.container.string()), request.checks);
  result.verdict = judge_boot_run(end, failed_check);
  // Judged first, because is_runners_own_failure compares the one line that the verdict picked as
  // its detail, not the whole output.
  if (result.verdict.outcome == BootOutcome::refused && is_runners_own_failure(result.verdict.detail)) {
    throw Refused("the runner could not make the boot: " + result.verdict.detail);
  }
  return result;
}

}  // namespace

// Two messages are compared whole and the third by its beginning. They must match the runner's
// wording exactly; a message that differs stays a `refused` verdict on the container instead of
// becoming a Refused.
bool is_runners_own_failure(std::string_view error) {
  return error == "Error: the firmware's time limit could not be set up." || error == "Error: out of memory." ||
         error.starts_with("Error: device.bin.unfinished could not be written");
}

// These words are part of the command's output. There is no default label, so a compiler can warn
// of an enumerator without a name; the last return serves a value outside the enum.
const char* boot_outcome_name(BootOutcome outcome) {
  switch (outcome) {
    case BootOutcome::boots:
      return "boots";
    case BootOutcome::check_failed:
      return "check-failed";
    case BootOutcome::refused:
      return "refused";
    case BootOutcome::crash:
      return "crash";
    case BootOutcome::timeout:
      return "timeout";
  }
  return "?";
}

BootVerdict judge_boot_run(const RunnerEnd& end, const std::string& failed_check) {
  // Comes first, because the status of a killed runner would otherwise be judged as its own:
  // status 137 after a kill at 20 s is a timeout, not a death by signal.
  if (end.killed_after != 0) {
    return {BootOutcome::timeout, "the runner did not end within " + std::to_string(end.killed_after) +
                                      " s and was killed"};
  }
  // The lines are judged as they would be after a clean exit; the CI code
  // then says what lines that were lost would have said.
  RunnerEnd plain = end;
  // Only the copy's status is cleared; the original is still needed below. Status 3 with no lines
  // is judged as 0, comes out as `boots`, and verdict_of_code(3) then makes it a crash.
  if (end.status == ci_firmware_exception || end.status == ci_failed_self_check || end.status == ci_timeout) {
    plain.status = 0;
  }
  const Verdict verdict = boot_verdict(plain, failed_check);
  switch (verdict.outcome) {
    case Outcome::boots:
      return verdict_of_code(end.status);
    case Outcome::crash:
      // boot_verdict counts a stop by the time limit as a crash. Either code 5 or the report's
      // text sets it apart, so a runner that exits 1 with that text is a timeout too.
      if (end.status == ci_timeout || verdict.detail.starts_with(timeout_report)) {
        return {BootOutcome::timeout, verdict.detail};
      }
      return {BootOutcome::crash, verdict.detail};
    case Outcome::check_failed:
      return {BootOutcome::check_failed, verdict.detail};
    // Both leave the switch for the `refused` verdict below.
    case Outcome::refused:
    case Outcome::not_reached:
      break;
  }
  return {BootOutcome::refused, verdict.detail};
}

std::vector<std::string> log_entries(const std::string& log) {
  std::vector<std::string> entries;
  std::string_view rest = log;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    // Without a further line break `end` is npos and substr takes all that is left, so an
    // unfinished last line is an entry too.
    std::string_view entry = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (entry.ends_with('\r')) entry.remove_suffix(1);
    // The runner writes a line break before each entry, so a log starts with an empty line. The
    // check comes before the stamp is removed: an entry of a stamp alone is kept, as an empty
    // string.
    if (entry.empty()) continue;
    if (has_time_stamp(entry)) entry.remove_prefix(time_stamp_form.size());
    entries.emplace_back(entry);
  }
  return entries;
}

BootResult run_boot(const BootRequest& request) {
  // Outermost, so that a signal that comes too late to stop anything takes
  // effect only once the boot's folder is gone.
  const StopSignals stop_signals;
  try {
    return boot_container(request);
  } catch (const fs::filesystem_error& error) {
    // Gives callers one exception type for a boot that could not be made, whether a check here or
    // the file system stopped it.
    throw Refused(error.what());
  }
}

}  // namespace devkit
