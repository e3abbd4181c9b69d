#pragma once
// Power cuts, for testing firmware and the runner against them; an IDE never
// sets them. With DEVRUNNER_POWER_CUT=N the process ends at once, with no
// shut-down, just before the N-th write event into the container; with N:J,
// when event N is a firmware store of more than J bytes, just after its first
// J bytes are written (a torn store; otherwise as N); with
// DEVRUNNER_POWER_CUT=count the run goes on and tells the number of events at
// its end, with list it also tells each event as it comes, and with record it
// lists and also writes the write journal (write_journal.h), from which the
// state a cut at each event leaves is rebuilt. A write event is one store of
// the firmware into the mapped container (a store past the file's end, inside
// the mapping's last page, reaches no file and is none), the runner's first
// write into a page of the container in a boot pass, or one page of the
// first-boot extension of the file. Without the variable nothing here does
// anything.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform.h"
#include "watched_writes.h"

inline constexpr char power_cut_variable[] = "DEVRUNNER_POWER_CUT";
// What a cut process ends with, after the line
// "devrunner: power cut before write event N (what it was)" on standard error,
// or "devrunner: power cut in write event N (what it was, J of W bytes
// written)" for a torn store.
inline constexpr int power_cut_exit_status = 99;

enum class PowerCutMode : std::uint8_t { off, count, list, record, cut };
struct PowerCutSetting {
  PowerCutMode mode = PowerCutMode::off;
  std::uint64_t cut_at = 0;    // cut: the event that does not happen, from 1
  std::uint32_t written = 0;   // cut: the bytes of a torn store kept; 0 for none
  bool operator==(const PowerCutSetting&) const = default;
};

// The variable's value (nullptr when it is not set): off, "count", "list",
// "record", a decimal event number N from 1, or N:J with J from 1; nullopt
// for anything else. List and record modes write "write event N: WHAT" on
// standard error for each event: a firmware store's WHAT is the cut line's,
// then ", W bytes" when its width is known and ", by code+0xOFFSET" when the
// storing instruction lies in the firmware's code area (its offset there).
std::optional<PowerCutSetting> parse_power_cut(const char* value);
// Takes the setting for the rest of the process. False, after a line on
// standard error, for a value that cannot be used here.
bool start_power_cut(const char* value);
// When counting or listing, writes "write events: N" on standard error;
// when recording, ends the journal.
void finish_power_cut();
std::uint64_t write_events();

// The container's side. Each mapping of the container at `path` is watched
// while it is open, and each boot pass begins with every page's first write
// counting again. A recording run creates the journal beside the container
// at its first watch in the process, and appends to it at every other.
void watch_container_writes(const std::u16string& path, const platform::Mapping& mapping);
void stop_watching_container_writes();
void begin_write_pass();
// Grows the file from `from` to `to` bytes as one write event per page of
// the file it touches; a cut among them leaves the file at the length its
// earlier pages reached. False when the file could not be resized.
bool extend_container_file(platform::File file, std::uint32_t from, std::uint32_t to);

// The unfinished-pass marker beside the container: a recording run notes
// each marker written, with its bytes, and each one removed.
void note_marker_written(std::string_view bytes);
void note_marker_removed();
