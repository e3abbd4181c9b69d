#pragma once
// What a power-cut sweep makes of the runner's runs, from how each ended:
// its exit status and its standard error, where the Linux runner reports
// everything when not given -uselogfile.
//
// The runner with DEVRUNNER_POWER_CUT=K ends with status 99 right before its
// K-th write event into the container, after the line
// "devrunner: power cut before write event K (WHAT)"; with K:J, when event K
// is a firmware store of more than J bytes, right after its first J, after
// "devrunner: power cut in write event K (WHAT, J of W bytes written)". With
// DEVRUNNER_POWER_CUT=count it runs normally and ends with the line
// "write events: N"; with list or record it also tells each event as it
// comes: "write event K: WHAT", where a firmware store's WHAT is followed by
// ", W bytes" when its width is known and ", by code+0xOFFSET" when the
// storing instruction lies in the firmware's code.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "powercut_points.h"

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

// A write event as a listing run tells it.
struct ListedEvent {
  std::string what;  // as the line of a cut before it says it
  std::uint32_t width = 0;  // a firmware store's bytes; 0 when unknown or no store
  std::optional<std::uint32_t> store_offset;  // a firmware store's place in the container
  std::optional<std::uint32_t> code_offset;   // the storing instruction's place in the firmware's code
  bool operator==(const ListedEvent&) const = default;
};

// The events of the "write event K: WHAT" lines, in their order; nothing
// unless they are numbered 1, 2, 3, ... and end at the count's N.
std::optional<std::vector<ListedEvent>> listed_write_events(std::string_view errors);

// What a cut at `point` cuts, in the words of its power-cut line: the
// event's WHAT, and for a torn store ", J of W bytes written" after it.
std::string cut_point_description(const ListedEvent& event, const CutPoint& point);

// The parenthesised part of the power-cut line for `point`.
std::optional<std::string> cut_description(std::string_view errors, const CutPoint& point);

// Nothing when the run was cut at `point` as asked; otherwise the point's
// verdict: not reached when the run ended of itself first, a crash when it
// ended any other way.
std::optional<Verdict> cut_run_failure(const RunnerEnd& end, const CutPoint& point);

// The verdict on a normal run: a crash when the firmware's entry did not
// return (an exception or the runner's timeout) or the runner ended
// abnormally; refused when the runner reported any other error; a failed
// check when the firmware reported a failed self-check or `failed_check`
// (what an nvol check found, empty when they hold) is not empty.
Verdict boot_verdict(const RunnerEnd& end, const std::string& failed_check);

}  // namespace devkit
