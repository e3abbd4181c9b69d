#pragma once
// What a power-cut sweep makes of the runner's runs, from how each ended:
// its exit status and its standard error, where the Linux runner reports
// everything when not given -uselogfile.
//
// The runner with DEVRUNNER_POWER_CUT=K ends with status 99 right before its
// K-th write event into the container, after the line
// "devrunner: power cut before write event K (WHAT)"; with
// DEVRUNNER_POWER_CUT=count it runs normally and ends with the line
// "write events: N".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace devkit {

// Everything but `boots` leaves a bricked device, `not_reached` aside: the
// run never came to the cut, so the point says nothing about the device,
// only that the runs do not repeat themselves (powercut_report.h).
enum class Outcome { boots, check_failed, refused, crash, not_reached };

// "boots", "check-failed", "refused", "crash", "not-reached".
const char* outcome_name(Outcome outcome);
// The outcome of that name; nothing for any other text.
std::optional<Outcome> outcome_named(std::string_view name);

struct Verdict {
  Outcome outcome = Outcome::boots;
  std::string detail;  // what the runner said, or what went wrong; empty for `boots`
};

struct RunnerEnd {
  int status = 0;                  // exit code, or 128 + the signal that ended it
  std::uint32_t killed_after = 0;  // non-zero: still running after this many seconds, so killed
  std::string errors;              // standard error
};

inline constexpr int power_cut_status = 99;

// N of the counting run's "write events: N" line.
std::optional<std::uint32_t> counted_write_events(std::string_view errors);

// WHAT of the power-cut line for write event `cut`.
std::optional<std::string> cut_description(std::string_view errors, std::uint32_t cut);

// Nothing when the run was cut before write event `cut` as asked; otherwise
// the point's verdict: not reached when the run ended of itself first, a
// crash when it ended any other way.
std::optional<Verdict> cut_run_failure(const RunnerEnd& end, std::uint32_t cut);

// The verdict on a normal run: a crash when the firmware's entry did not
// return (an exception or the runner's timeout) or the runner ended
// abnormally; refused when the runner reported any other error; a failed
// check when the firmware reported a failed self-check or `failed_check`
// (what an nvol check found, empty when they hold) is not empty.
Verdict boot_verdict(const RunnerEnd& end, const std::string& failed_check);

}  // namespace devkit
