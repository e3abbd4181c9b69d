/*
 * Turns the exit status and standard error of a finished runner into a verdict. The text is split
 * into lines, and small helpers look there for the count, the cut line, error reports and a failed
 * entry. cut_run_failure judges the run that should end at the cut, boot_verdict the normal run
 * after it. Both test the possible ends in a fixed order, and the first that fits decides.
 */
#include "powercut_verdict.h"

#include <charconv>
#include <cstring>
#include <vector>

namespace devkit {
namespace {

// The blank at the end belongs to the prefix: what follows it must be digits alone.
constexpr std::string_view count_prefix = "write events: ";
constexpr std::string_view cut_prefix = "devrunner: power cut before write event ";
constexpr std::string_view self_check_failed = "devrunner: the firmware reports a failed self-check";
constexpr std::string_view entry_exception = "Error in Main. Exit with exception.";
constexpr std::string_view entry_timeout = "Error: the firmware did not return within ";

// The lines are views into `text`, which has to outlive them. A line end at the very end adds no
// empty line.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    // Without a further line end `end` is npos, and substr takes all that is left.
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
  }
  return lines;
}

// A whole line of decimal digits that fits 32 bits.
std::optional<std::uint32_t> decimal(std::string_view text) {
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character that is no digit, so "12x" is caught by comparing the
  // end; a number over 32 bits sets the error.
  if (text.empty() || error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The first report that begins with "Error".
std::optional<std::string> first_error(std::string_view errors) {
  for (const std::string_view line : lines_of(errors)) {
    if (line.starts_with("Error")) return std::string(line);
  }
  return std::nullopt;
}

bool has_line(std::string_view errors, std::string_view wanted) {
  for (const std::string_view line : lines_of(errors)) {
    if (line == wanted) return true;
  }
  return false;
}

// How a run ended that did not end of itself: killed at the time limit or
// by a signal.
std::optional<std::string> abnormal_end(const RunnerEnd& end) {
  // Comes before the status because a killed runner also has a signal's status, such as 137, and
  // the time limit says more.
  if (end.killed_after != 0) {
    return "did not end within " + std::to_string(end.killed_after) + " s and was killed";
  }
  if (end.status > 128) {
    // Status 139 gives signal 11.
    const int signal = end.status - 128;
    return "died of signal " + std::to_string(signal) + " (" + strsignal(signal) + ")";
  }
  return std::nullopt;
}

// The report of a firmware entry that did not return.
std::optional<std::string> entry_failure(std::string_view errors) {
  for (const std::string_view line : lines_of(errors)) {
    // The timeout line goes on with a number of seconds, so its beginning is compared. When both
    // lines are there the earlier one is returned.
    if (line == entry_exception || line.starts_with(entry_timeout)) return std::string(line);
  }
  return std::nullopt;
}

}  // namespace

const char* outcome_name(Outcome outcome) {
  switch (outcome) {
    case Outcome::boots:
      return "boots";
    case Outcome::check_failed:
      return "check-failed";
    case Outcome::refused:
      return "refused";
    case Outcome::crash:
      return "crash";
    case Outcome::not_reached:
      return "not-reached";
  }
  return "?";
}

std::optional<Outcome> outcome_named(std::string_view name) {
  for (const Outcome outcome :
       {Outcome::boots, Outcome::check_failed, Outcome::refused, Outcome::crash, Outcome::not_reached}) {
    // Compares with outcome_name, so the spelling stands in one place; its "?" matches no outcome.
    if (name == outcome_name(outcome)) return outcome;
  }
  return std::nullopt;
}

std::optional<std::uint32_t> counted_write_events(std::string_view errors) {
  std::optional<std::uint32_t> count;
  for (const std::string_view line : lines_of(errors)) {
    // Goes on to the last such line; a later one that is malformed clears an earlier count.
    if (line.starts_with(count_prefix)) count = decimal(line.substr(count_prefix.size()));
  }
  return count;
}

std::optional<std::string> cut_description(std::string_view errors, std::uint32_t cut) {
  // The " (" ends the number, so cut 7 does not match the line of cut 71.
  const std::string head = std::string(cut_prefix) + std::to_string(cut) + " (";
  for (const std::string_view line : lines_of(errors)) {
    if (line.starts_with(head) && line.ends_with(')')) {
      // Drops the head and the last parenthesis. The head ends in "(" and the line in ")", so the
      // line is longer than the head and the length cannot go below zero.
      return std::string(line.substr(head.size(), line.size() - head.size() - 1));
    }
  }
  return std::nullopt;
}

std::optional<Verdict> cut_run_failure(const RunnerEnd& end, std::uint32_t cut) {
  if (const auto how = abnormal_end(end)) return Verdict{Outcome::crash, "before the cut, the runner " + *how};
  const bool cut_there = cut_description(end.errors, cut).has_value();
  if (end.status == power_cut_status && cut_there) return std::nullopt;
  // With 0 or 1 the runner ended of itself, so the point was missed and the device is not blamed.
  if (end.status == 0 || end.status == 1) {
    std::string detail = "the runner ended with status " + std::to_string(end.status) + " before write event " +
                         std::to_string(cut);
    if (const auto error = first_error(end.errors)) detail += ": " + *error;
    return Verdict{Outcome::not_reached, detail};
  }
  return Verdict{Outcome::crash, "before the cut, the runner ended with unexpected status " +
                                     std::to_string(end.status)};
}

Verdict boot_verdict(const RunnerEnd& end, const std::string& failed_check) {
  if (const auto how = abnormal_end(end)) return {Outcome::crash, "the runner " + *how};
  // Has to come before first_error: both entry reports begin with "Error" too and would pass for a
  // refusal.
  if (const auto failure = entry_failure(end.errors)) return {Outcome::crash, *failure};
  // Comes before the status because a refusing runner also ends with 1, and its message is the
  // better detail.
  if (const auto error = first_error(end.errors)) return {Outcome::refused, *error};
  if (end.status != 0) {
    return {Outcome::crash, "the runner ended with unexpected status " + std::to_string(end.status)};
  }
  if (has_line(end.errors, self_check_failed)) return {Outcome::check_failed, "the firmware reports a failed self-check"};
  if (!failed_check.empty()) return {Outcome::check_failed, failed_check};
  return {Outcome::boots, ""};
}

}  // namespace devkit
