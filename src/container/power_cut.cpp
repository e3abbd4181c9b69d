#include "power_cut.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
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

// Counts one event, or ends the process instead of it. Runs in the signal
// handler of the write watch, so it formats without the C library.
void write_event(const char* what, std::uint32_t value, const char* after = "") {
  const std::uint64_t number = events.fetch_add(1) + std::uint64_t{1};
  if (setting.mode != PowerCutMode::cut || number != setting.cut_at) return;
  char line[200];
  char* out = line;
  platform::append_text(out, "devrunner: power cut before write event ");
  platform::append_number(out, number, 10);
  platform::append_text(out, " (");
  platform::append_text(out, what);
  platform::append_number(out, value, 16);
  platform::append_text(out, after);
  platform::append_text(out, ")\n");
  platform::end_process_at_once({line, static_cast<std::size_t>(out - line)}, power_cut_exit_status);
}

void on_container_write(platform::WriteKind kind, std::uint32_t offset) {
  if (kind == platform::WriteKind::firmware_store) {
    write_event("a firmware store at container offset ", offset);
    return;
  }
  const std::uint32_t page = offset / watched_page_size;
  if (page >= runner_pages.size() || runner_pages[page] != 0) return;
  runner_pages[page] = 1;
  write_event("the runner's first write into the container page at offset ", page * watched_page_size);
}

}  // namespace

std::optional<PowerCutSetting> parse_power_cut(const char* value) {
  if (value == nullptr) return PowerCutSetting{};
  if (std::strcmp(value, "count") == 0) return PowerCutSetting{PowerCutMode::count, 0};
  if (*value == 0 || std::strlen(value) > 19) return std::nullopt;
  std::uint64_t number = 0;
  for (const char* c = value; *c != 0; ++c) {
    if (*c < '0' || *c > '9') return std::nullopt;
    number = number * 10 + static_cast<std::uint64_t>(*c - '0');
  }
  if (number == 0) return std::nullopt;
  return PowerCutSetting{PowerCutMode::cut, number};
}

bool start_power_cut(const char* value) {
  const std::optional<PowerCutSetting> parsed = parse_power_cut(value);
  if (!parsed) {
    std::fprintf(stderr, "devrunner: %s must be \"count\" or a write event number from 1\n", power_cut_variable);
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
  if (setting.mode == PowerCutMode::count) std::fprintf(stderr, "write events: %u\n", events.load());
}

std::uint64_t write_events() { return events.load(); }

void watch_container_writes(const platform::Mapping& mapping) {
  if (!watching()) return;
  watched_page_size = platform::page_size();
  runner_pages.assign((std::uint64_t{mapping.size} + watched_page_size - 1) / watched_page_size, 0);
  platform::watch_writes(mapping, on_container_write);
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
      write_event("the extension of the container to ", static_cast<std::uint32_t>(next), " bytes");
      reached = next;
    }
  }
  return platform::resize(file, to);
}
