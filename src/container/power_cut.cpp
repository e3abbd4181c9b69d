#include "power_cut.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "byte_order.h"
#include "signal_safe_text.h"
#include "write_journal.h"

namespace {

PowerCutSetting setting;
// Several firmware threads may store at once. Each event costs a signal, so
// 32 bits are never used up.
std::atomic<std::uint32_t> events{0};
// The pages of the watched mapping that the runner has written in this pass:
// a mark for each page, and the marked ones in turn. `in_turn` has room for
// every page, so that a signal handler adds to it without allocating.
struct RunnerPages {
  std::vector<std::uint8_t> marked;
  std::vector<std::uint32_t> in_turn;
};
RunnerPages runner_pages;
std::uint32_t watched_page_size = 0;

// Held while an event is numbered and recorded, and while anything else is
// recorded, so that the journal's events come in order and its records
// whole. Only the watch's handlers and the runner's thread take it; neither
// writes into the watched mapping while holding it, so no handler of its own
// thread waits for it.
std::atomic_flag journal_busy;

struct JournalLock {
  JournalLock() {
    while (journal_busy.test_and_set(std::memory_order_acquire)) {
    }
  }
  ~JournalLock() { journal_busy.clear(std::memory_order_release); }
  JournalLock(const JournalLock&) = delete;
  JournalLock& operator=(const JournalLock&) = delete;
};

// The write journal of a recording run. Records are written from the signal
// handler of the write watch too: only with system calls, and into memory
// allocated beforehand.
struct Journal {
  bool started = false;  // at the first watch of the process, even if it failed
  platform::File file;   // closed when not recording, or once a write failed
  std::string failure_line;
  std::uint32_t length = 0;          // the container's, as recorded
  std::vector<std::uint8_t> shadow;  // its bytes as recorded; any beyond it up to `length` are zero
  platform::Mapping mapping;         // the watched mapping, while there is one
  // The first page of the last firmware store, until a record has looked at
  // it: a store may reach into the page after it.
  std::optional<std::uint32_t> store_page;
};
Journal journal;

bool watching() { return setting.mode != PowerCutMode::off; }
bool listing() { return setting.mode == PowerCutMode::list || setting.mode == PowerCutMode::record; }
bool recording() { return journal.file.handle != -1; }

void give_up_journal() {
  platform::write_standard_error(journal.failure_line);
  platform::close(journal.file);
}

void write_to_journal(const void* bytes, std::size_t size) {
  if (recording() && !platform::write_to_file(journal.file, bytes, size)) give_up_journal();
}

// A tag, up to two words, and `size` bytes.
void write_record(JournalTag tag, std::initializer_list<std::uint32_t> words, const std::uint8_t* bytes = nullptr,
                  std::uint32_t size = 0) {
  std::uint8_t head[1 + 2 * 4];
  head[0] = static_cast<std::uint8_t>(tag);
  std::uint32_t length = 1;
  for (const std::uint32_t word : words) {
    write_le32(head, length, word);
    length += 4;
  }
  write_to_journal(head, length);
  if (size > 0) write_to_journal(bytes, size);
}

void record_page(std::uint32_t page) {
  const std::uint64_t begin = std::uint64_t{page} * watched_page_size;
  if (begin >= journal.mapping.size) return;
  const auto offset = static_cast<std::uint32_t>(begin);
  const std::uint32_t length = std::min(watched_page_size, journal.mapping.size - offset);
  std::uint8_t* const recorded = journal.shadow.data() + offset;
  if (std::memcmp(recorded, journal.mapping.base + offset, length) == 0) return;
  std::memcpy(recorded, journal.mapping.base + offset, length);
  write_record(JournalTag::bytes, {offset, length}, recorded, length);
}

// The pages that may have changed since the last record: the last firmware
// store's, and every page the runner has written in this pass, which stays
// writable once written.
void record_changes() {
  if (!recording() || journal.mapping.base == nullptr) return;
  if (journal.store_page) {
    record_page(*journal.store_page);
    record_page(*journal.store_page + 1);
    journal.store_page.reset();
  }
  for (const std::uint32_t page : runner_pages.in_turn) record_page(page);
}

void record_length(std::uint32_t length) {
  if (!recording() || length == journal.length) return;
  journal.length = length;
  if (length < journal.shadow.size()) journal.shadow.resize(length);
  write_record(JournalTag::length, {length});
}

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
  const bool listed = listing();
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
// signal handler of the write watch, with the journal lock held, so it
// formats without the C library.
std::uint32_t write_event(const EventText& event, std::uint32_t width = 0) {
  const std::uint64_t number = events.fetch_add(1) + std::uint64_t{1};
  record_changes();
  write_record(JournalTag::event, {static_cast<std::uint32_t>(number)});
  char line[240];
  if (listing()) platform::write_standard_error({line, format_line(line, "write event ", number, event)});
  if (setting.mode != PowerCutMode::cut || number != setting.cut_at) return width;
  if (setting.written != 0 && setting.written < width) return tear(number, event, width);
  platform::end_process_at_once({line, format_line(line, "devrunner: power cut before write event ", number, event)},
                                power_cut_exit_status);
}

// A listed store also tells its width and the storing instruction's place in
// the firmware's code, behind what the line of a cut before it says.
std::uint32_t on_container_write(platform::WriteKind kind, std::uint32_t offset, std::uint32_t width,
                                 std::uint32_t code_offset) {
  const JournalLock lock;
  const std::uint32_t page = offset / watched_page_size;
  if (kind == platform::WriteKind::firmware_store) {
    EventText event = event_text("a firmware store at container offset ", offset, "");
    if (listing() && width != 0) {
      event.add(", ");
      event.add_number(width, 10);
      event.add(" bytes");
    }
    if (listing() && code_offset != platform::not_in_running_code) {
      event.add(", by code+");
      event.add_number(code_offset, 16);
    }
    const std::uint32_t kept = write_event(event, width);
    journal.store_page = page;
    return kept;
  }
  if (page >= runner_pages.marked.size() || runner_pages.marked[page] != 0) return 0;
  write_event(event_text("the runner's first write into the container page at offset ", page * watched_page_size, ""));
  runner_pages.marked[page] = 1;
  runner_pages.in_turn.push_back(page);
  return 0;
}

void start_journal(const std::u16string& path, const platform::Mapping& mapping) {
  journal.started = true;
  const std::u16string journal_path = path + platform::from_utf8(write_journal_suffix);
  journal.failure_line =
      "devrunner: cannot write the write journal " + platform::to_utf8(journal_path) + ": listing only\n";
  journal.file = platform::create_file(journal_path);
  if (!recording()) {
    platform::write_standard_error(journal.failure_line);
    return;
  }
  journal.shadow.assign(mapping.base, mapping.base + mapping.size);
  journal.length = mapping.size;
  std::uint8_t length[4];
  write_le32(length, 0, mapping.size);
  write_to_journal(write_journal_magic, sizeof write_journal_magic);
  write_to_journal(length, sizeof length);
}

// The journal begins at the first watch of the process, with the container
// as it was then; at every later watch the length follows the file's, and
// bytes it gained read as zero. Called before the watch begins, so no
// handler records meanwhile. A shadow too large for the memory left is no
// reason to fail the run.
void follow_in_journal(const std::u16string& path, const platform::Mapping& mapping) {
  try {
    if (journal.started) {
      record_length(mapping.size);
      if (recording()) journal.shadow.resize(mapping.size);
    } else {
      start_journal(path, mapping);
    }
  } catch (const std::bad_alloc&) {
    give_up_journal();
  }
  journal.mapping = mapping;
}

void end_journal() {
  if (!recording()) return;
  write_record(JournalTag::end, {});
  platform::close(journal.file);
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
  if (text == "record") return PowerCutSetting{PowerCutMode::record};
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
    std::fprintf(stderr,
                 "devrunner: %s must be \"count\", \"list\", \"record\", a write event number N from 1 or N:J\n",
                 power_cut_variable);
    return false;
  }
  setting = *parsed;
  events = 0;
  platform::close(journal.file);
  journal = Journal{};
  return true;
}

void finish_power_cut() {
  if (setting.mode == PowerCutMode::count || listing()) std::fprintf(stderr, "write events: %u\n", events.load());
  const JournalLock lock;
  end_journal();
}

std::uint64_t write_events() { return events.load(); }

void watch_container_writes(const std::u16string& path, const platform::Mapping& mapping) {
  if (!watching()) return;
  watched_page_size = platform::page_size();
  const std::size_t pages = (std::uint64_t{mapping.size} + watched_page_size - 1) / watched_page_size;
  runner_pages.marked.assign(pages, 0);
  runner_pages.in_turn.clear();
  runner_pages.in_turn.reserve(pages);
  if (setting.mode == PowerCutMode::record) follow_in_journal(path, mapping);
  platform::watch_writes(mapping, on_container_write, end_torn_store);
}

// Looks only at the pages that a record looks at: a store that another
// firmware thread landed after the record that should have seen it is then
// missing from the state the run ends with too, and devkit, which compares
// that state with the folder the run left, cuts every point by a run of its
// own instead of trusting states that lack it.
void stop_watching_container_writes() {
  if (!watching()) return;
  platform::stop_watching_writes();
  const JournalLock lock;
  record_changes();
  journal.mapping = {};
  journal.store_page.reset();
}

void begin_write_pass() {
  if (!watching()) return;
  {
    const JournalLock lock;
    record_changes();
    runner_pages.marked.assign(runner_pages.marked.size(), 0);
    runner_pages.in_turn.clear();
  }
  platform::protect_watched_mapping();
}

bool extend_container_file(platform::File file, std::uint32_t from, std::uint32_t to) {
  if (watching()) {
    const std::uint32_t page = platform::page_size();
    for (std::uint64_t reached = from; reached < to;) {
      const std::uint64_t next = std::min<std::uint64_t>((reached / page + 1) * page, to);
      const JournalLock lock;
      if (next_event_is_cut()) platform::resize(file, static_cast<std::uint32_t>(reached));
      record_length(static_cast<std::uint32_t>(reached));
      write_event(event_text("the extension of the container to ", static_cast<std::uint32_t>(next), " bytes"));
      reached = next;
    }
  }
  const bool resized = platform::resize(file, to);
  const JournalLock lock;
  record_length(resized ? to : from);
  return resized;
}

void note_marker_written(std::string_view bytes) {
  const JournalLock lock;
  write_record(JournalTag::marker, {static_cast<std::uint32_t>(bytes.size())},
               reinterpret_cast<const std::uint8_t*>(bytes.data()), static_cast<std::uint32_t>(bytes.size()));
}

void note_marker_removed() {
  const JournalLock lock;
  write_record(JournalTag::no_marker, {});
}
