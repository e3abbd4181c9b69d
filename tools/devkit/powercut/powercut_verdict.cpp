/*
 * Turns the text and exit status of finished runs into verdicts, holding no state between calls.
 * Each parser splits the standard error into lines and matches them against the fixed phrases
 * below, so these must stay equal, character for character, to what the runner and firmware print.
 * A sweep's listing is parsed into events; a cut run is tested for having stopped at its point,
 * and a normal run is graded by checks whose order decides the outcome. Text that does not parse
 * yields an empty optional or an unset field, not an exception.
 */
#include "powercut_verdict.h"

#include <charconv>
#include <cstring>
#include <vector>

namespace devkit {
namespace {

constexpr std::string_view count_prefix = "write events: ";
constexpr std::string_view cut_prefix = "devrunner: power cut before write event ";
constexpr std::string_view torn_cut_prefix = "devrunner: power cut in write event ";
// The space at the end keeps the "write events: N" line from matching as an event.
constexpr std::string_view listed_prefix = "write event ";
constexpr std::string_view store_prefix = "a firmware store at container offset 0x";
constexpr std::string_view code_prefix = ", by code+0x";
constexpr std::string_view self_check_failed = "devrunner: the firmware reports a failed self-check";
constexpr std::string_view entry_exception = "Error in Main. Exit with exception.";
constexpr std::string_view entry_timeout = "Error: the firmware did not return within ";

// The views point into `text`, so its buffer must outlive them. A final newline adds no empty
// line, but blank lines in between are kept.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
  }
  return lines;
}

// The whole of `text` as a number of that base that fits 32 bits.
std::optional<std::uint32_t> whole_number(std::string_view text, int base = 10) {
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  // from_chars stops quietly at the first character that is no digit, so the end is compared too:
  // "12x" is refused, as are a sign, a leading space and a value above 4294967295.
  if (text.empty() || error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// WHAT of a listed firmware store, split from its ", by code+0xOFFSET" and
// then its ", W bytes".
ListedEvent listed_event(std::string_view what) {
  // For "a firmware store at container offset 0x1f0, 4 bytes, by code+0x2a0" this gives
  // store_offset 0x1f0, width 4, code_offset 0x2a0, and a `what` that stops after 0x1f0. Other
  // events keep their whole text.
  ListedEvent event{std::string(what), 0, std::nullopt, std::nullopt};
  if (!what.starts_with(store_prefix)) return event;
  if (const std::size_t by = what.rfind(code_prefix); by != std::string_view::npos) {
    event.code_offset = whole_number(what.substr(by + code_prefix.size()), 16);
    // The suffix is cut off only when its number parsed; otherwise it stays in `what`.
    if (event.code_offset) what = what.substr(0, by);
  }
  event.what = what;
  const std::size_t comma = what.find(", ");
  // Without a comma the length wraps to a huge number, which substr clamps to the rest of the
  // text.
  event.store_offset = whole_number(what.substr(store_prefix.size(), comma - store_prefix.size()), 16);
  if (comma == std::string_view::npos || !what.ends_with(" bytes")) return event;
  // The 6 is the length of " bytes".
  const std::string_view width = what.substr(comma + 2, what.size() - comma - 2 - 6);
  if (const auto bytes = whole_number(width)) {
    event.width = *bytes;
    event.what = what.substr(0, comma);
  }
  return event;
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
  // Tested before the status, because a killed run carries a status as well and could pass for one
  // that died by itself.
  if (end.killed_after != 0) {
    return "did not end within " + std::to_string(end.killed_after) + " s and was killed";
  }
  if (end.status > 128) {
    // Status 139, for example, is signal 11.
    const int signal = end.status - 128;
    return "died of signal " + std::to_string(signal) + " (" + strsignal(signal) + ")";
  }
  return std::nullopt;
}

// The report of a firmware entry that did not return.
std::optional<std::string> entry_failure(std::string_view errors) {
  for (const std::string_view line : lines_of(errors)) {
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
  // A new outcome must be added to this list as well as to the switch above, or its name will not
  // be read back.
  for (const Outcome outcome :
       {Outcome::boots, Outcome::check_failed, Outcome::refused, Outcome::crash, Outcome::not_reached}) {
    if (name == outcome_name(outcome)) return outcome;
  }
  return std::nullopt;
}

std::optional<std::uint32_t> counted_write_events(std::string_view errors) {
  std::optional<std::uint32_t> count;
  for (const std::string_view line : lines_of(errors)) {
    // The last such line wins, even when its number does not parse: the count is then empty again.
    if (line.starts_with(count_prefix)) count = whole_number(line.substr(count_prefix.size()));
  }
  return count;
}

std::optional<std::vector<ListedEvent>> listed_write_events(std::string_view errors) {
  std::vector<ListedEvent> events;
  for (const std::string_view line : lines_of(errors)) {
    if (!line.starts_with(listed_prefix)) continue;
    const std::size_t colon = line.find(": ");
    const auto number = whole_number(line.substr(listed_prefix.size(), colon - listed_prefix.size()));
    if (colon == std::string_view::npos || !number) continue;
    // A gap, a repeat or a wrong order voids the whole list, since an event's number is its index
    // plus one.
    if (*number != events.size() + 1) return std::nullopt;
    events.push_back(listed_event(line.substr(colon + 2)));
  }
  // An absent count compares unequal to any size, so a listing without its final line gives
  // nothing, while "write events: 0" with no events gives an empty list.
  if (counted_write_events(errors) != events.size()) return std::nullopt;
  return events;
}

std::string cut_point_description(const ListedEvent& event, const CutPoint& point) {
  if (point.written == 0) return event.what;
  return event.what + ", " + std::to_string(point.written) + " of " + std::to_string(event.width) + " bytes written";
}

std::optional<std::string> cut_description(std::string_view errors, const CutPoint& point) {
  // The " (" after the number keeps event 1 from matching the line of event 12. The bytes written
  // are not part of the head; they show only in the returned text.
  const std::string head =
      std::string(point.written == 0 ? cut_prefix : torn_cut_prefix) + std::to_string(point.event) + " (";
  for (const std::string_view line : lines_of(errors)) {
    if (line.starts_with(head) && line.ends_with(')')) {
      // The head ends in "(" and the line in ")", so the line is at least one longer and the
      // length cannot wrap.
      return std::string(line.substr(head.size(), line.size() - head.size() - 1));
    }
  }
  return std::nullopt;
}

std::optional<Verdict> cut_run_failure(const RunnerEnd& end, const CutPoint& point) {
  if (const auto how = abnormal_end(end)) return Verdict{Outcome::crash, "before the cut, the runner " + *how};
  const bool cut_there = cut_description(end.errors, point).has_value();
  // Both signs are needed: status 99 without the matching line falls through to a crash.
  if (end.status == power_cut_status && cut_there) return std::nullopt;
  if (end.status == 0 || end.status == 1) {
    std::string detail = "the runner ended with status " + std::to_string(end.status) + " before write event " +
                         std::to_string(point.event);
    if (const auto error = first_error(end.errors)) detail += ": " + *error;
    return Verdict{Outcome::not_reached, detail};
  }
  return Verdict{Outcome::crash, "before the cut, the runner ended with unexpected status " +
                                     std::to_string(end.status)};
}

Verdict boot_verdict(const RunnerEnd& end, const std::string& failed_check) {
  if (const auto how = abnormal_end(end)) return {Outcome::crash, "the runner " + *how};
  // Must come before first_error, which would match these lines too, as they also begin with
  // "Error", and call them refused.
  if (const auto failure = entry_failure(end.errors)) return {Outcome::crash, *failure};
  // Comes before the status test, so a run that reports an error and ends with status 1 is
  // refused, not a crash.
  if (const auto error = first_error(end.errors)) return {Outcome::refused, *error};
  if (end.status != 0) {
    return {Outcome::crash, "the runner ended with unexpected status " + std::to_string(end.status)};
  }
  if (has_line(end.errors, self_check_failed)) return {Outcome::check_failed, "the firmware reports a failed self-check"};
  if (!failed_check.empty()) return {Outcome::check_failed, failed_check};
  return {Outcome::boots, ""};
}

}  // namespace devkit
