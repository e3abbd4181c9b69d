#include "power_cut.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

#include "signal_safe_text.h"

namespace {

PowerCutSetting setting;
// Several firmware threads may store at once. Each event costs a signal, so
// 32 bits are never used up.
std::atomic<std::uint32_t> events{0};
// The pages of the watched mapping that the runner has written in this pass.
std::vector<std::uint8_t> runner_pages;
std::uint32_t watched_page_size = 0;

bool watching() { return setting.mode != PowerCutMode::off; }

bool next_event_is_cut() {
  return setting.mode == PowerCutMode::cut && events.load() + std::uint64_t{1} == setting.cut_at;
}

// What a write event was, in the words of the lines on standard error.
struct EventText {
  char text[160];
  std::size_t length = 0;

  void add(const char* part) {
    char* out = text + length;
    platform::append_text(out, part);
    length = static_cast<std::size_t>(out - text);
  }
  void add_number(std::uint64_t value, unsigned base) {
    char* out = text + length;
    platform::append_number(out, value, base);
    length = static_cast<std::size_t>(out - text);
  }
};

EventText event_text(const char* what, std::uint32_t value, const char* after) {
  EventText event;
  event.add(what);
  event.add_number(value, 16);
  event.add(after);
  return event;
}

// "BEGINNING N (WHAT)\n", or "write event N: WHAT\n" in list mode.
std::size_t format_line(char* line, const char* beginning, std::uint64_t number, const EventText& event) {
  const bool listed = setting.mode == PowerCutMode::list;
  char* out = line;
  platform::append_text(out, beginning);
  platform::append_number(out, number, 10);
  platform::append_text(out, listed ? ": " : " (");
  for (std::size_t i = 0; i < event.length; ++i) *out++ = event.text[i];
  if (!listed) *out++ = ')';
  *out++ = '\n';
  return static_cast<std::size_t>(out - line);
}

// A torn store's line, made before its step: once the step has put the kept
// bytes in place, the process only ends.
char torn_line[240];
std::size_t torn_line_length = 0;

void end_torn_store() { platform::end_process_at_once({torn_line, torn_line_length}, power_cut_exit_status); }

// The store of `width` bytes that a cut N:J tears: its line, and the bytes
// it keeps, fewer than its width.
std::uint32_t tear(std::uint64_t number, EventText event, std::uint32_t width) {
  event.add(", ");
  event.add_number(setting.written, 10);
  event.add(" of ");
  event.add_number(width, 10);
  event.add(" bytes written");
  torn_line_length = format_line(torn_line, "devrunner: power cut in write event ", number, event);
  return setting.written;
}

// Counts one event, or ends the process instead of it; for a firmware store
// of `width` bytes, gives how many of them may be written. Runs in the
// signal handler of the write watch, so it formats without the C library.
std::uint32_t write_event(const EventText& event, std::uint32_t width = 0) {
  const std::uint64_t number = events.fetch_add(1) + std::uint64_t{1};
  char line[240];
  if (setting.mode == PowerCutMode::list) {
    platform::write_standard_error({line, format_line(line, "write event ", number, event)});
  }
  if (setting.mode != PowerCutMode::cut || number != setting.cut_at) return width;
  if (setting.written != 0 && setting.written < width) return tear(number, event, width);
  platform::end_process_at_once({line, format_line(line, "devrunner: power cut before write event ", number, event)},
                                power_cut_exit_status);
}

std::uint32_t on_container_write(platform::WriteKind kind, std::uint32_t offset, std::uint32_t width) {
  if (kind == platform::WriteKind::firmware_store) {
    EventText event = event_text("a firmware store at container offset ", offset, "");
    if (setting.mode == PowerCutMode::list && width != 0) {
      event.add(", ");
      event.add_number(width, 10);
      event.add(" bytes");
    }
    return write_event(event, width);
  }
  const std::uint32_t page = offset / watched_page_size;
  if (page >= runner_pages.size() || runner_pages[page] != 0) return 0;
  runner_pages[page] = 1;
  write_event(event_text("the runner's first write into the container page at offset ", page * watched_page_size, ""));
  return 0;
}

}  // namespace

namespace {

// A decimal number from 1 of at most `digits` digits, and nothing else.
std::optional<std::uint64_t> positive_decimal(std::string_view text, std::size_t digits) {
  if (text.empty() || text.size() > digits) return std::nullopt;
  std::uint64_t number = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    number = number * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (number == 0) return std::nullopt;
  return number;
}

}  // namespace

std::optional<PowerCutSetting> parse_power_cut(const char* value) {
  if (value == nullptr) return PowerCutSetting{};
  const std::string_view text = value;
  if (text == "count") return PowerCutSetting{PowerCutMode::count};
  if (text == "list") return PowerCutSetting{PowerCutMode::list};
  const std::size_t colon = text.find(':');
  const std::optional<std::uint64_t> event = positive_decimal(text.substr(0, colon), 19);
  if (!event) return std::nullopt;
  if (colon == std::string_view::npos) return PowerCutSetting{PowerCutMode::cut, *event};
  const std::optional<std::uint64_t> written = positive_decimal(text.substr(colon + 1), 9);
  if (!written) return std::nullopt;
  return PowerCutSetting{PowerCutMode::cut, *event, static_cast<std::uint32_t>(*written)};
}

bool start_power_cut(const char* value) {
  const std::optional<PowerCutSetting> parsed = parse_power_cut(value);
  if (!parsed) {
    std::fprintf(stderr, "devrunner: %s must be \"count\", \"list\", a write event number N from 1 or N:J\n",
                 power_cut_variable);
    return false;
  }
  if (parsed->mode != PowerCutMode::off && !platform::can_watch_writes()) {
    std::fprintf(stderr, "devrunner: %s needs the Linux runner, which can watch the container's writes\n",
                 power_cut_variable);
    return false;
  }
  setting = *parsed;
  events = 0;
  return true;
}

void finish_power_cut() {
  if (setting.mode == PowerCutMode::count || setting.mode == PowerCutMode::list) {
    std::fprintf(stderr, "write events: %u\n", events.load());
  }
}

std::uint64_t write_events() { return events.load(); }

void watch_container_writes(const platform::Mapping& mapping) {
  if (!watching()) return;
  watched_page_size = platform::page_size();
  runner_pages.assign((std::uint64_t{mapping.size} + watched_page_size - 1) / watched_page_size, 0);
  platform::watch_writes(mapping, on_container_write, end_torn_store);
}

void stop_watching_container_writes() {
  if (watching()) platform::stop_watching_writes();
}

void begin_write_pass() {
  if (!watching()) return;
  runner_pages.assign(runner_pages.size(), 0);
  platform::protect_watched_mapping();
}

bool extend_container_file(platform::File file, std::uint32_t from, std::uint32_t to) {
  if (watching()) {
    const std::uint32_t page = platform::page_size();
    for (std::uint64_t reached = from; reached < to;) {
      const std::uint64_t next = std::min<std::uint64_t>((reached / page + 1) * page, to);
      if (next_event_is_cut()) platform::resize(file, static_cast<std::uint32_t>(reached));
      write_event(event_text("the extension of the container to ", static_cast<std::uint32_t>(next), " bytes"));
      reached = next;
    }
  }
  return platform::resize(file, to);
}
