#pragma once
// The IDE's side of the device state file, for people and scripts without
// the IDE: the same file, sections and named mutex as the runner (through
// src/ide/state_file.h), one complete read-modify-write under the mutex per
// step.
//
// A key here is the text before a line's first "=", matched exactly; the
// lowest such line of the section counts. The IDE's new key lines go to the
// END of the section: the runner reads a key upwards from the section's end
// and takes the first line that merely contains it, so the IDE's "Debugger"
// must stand below the runner's "WaitForDebugger". A line already there is
// replaced in place.
//
// Failures throw devkit::Refused.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "state_file.h"

namespace devkit {

// Where the runner finds its file and which mutex it takes: its base folder
// (the parent of the runner's own folder, absolute, ending with a separator)
// and its section header.
struct StatePlace {
  std::u16string base_folder;
  std::u16string header;
};

// `base` is made absolute and canonical as the runner's own path is, and gets
// a trailing separator; `device` is the "-fw" folder as the runner got it,
// with or without a trailing separator.
StatePlace state_place(const std::string& base, const std::string& device);

// The file's lines, read under the mutex; none when there is no file.
StateText read_state(const std::u16string& base_folder);

// The lowest line of the section whose key is `key`; its value.
std::optional<std::u16string> section_value(const std::vector<std::u16string>& lines, std::size_t header_index,
                                            std::u16string_view key);

// Sets key=value in the section, adding the section at the top of the file
// when it is missing. Refuses a key or value that would break the line form.
void set_state_key(const StatePlace& place, std::u16string_view key, std::u16string_view value);
// The same for several keys, in order, in one change of the file.
struct StateKey {
  std::u16string key;
  std::u16string value;
};
void set_state_keys(const StatePlace& place, const std::vector<StateKey>& keys);

// Removes the device's section, if any, as the runner does when it ends.
void remove_state_section(const StatePlace& place);

// What `wait_for_state` waits for: `key` having `value`, or with `gone` the
// section being absent.
struct StateCondition {
  std::u16string key;
  std::u16string value;
  bool gone = false;
};

// Polls the file under the mutex every `poll` until the condition holds
// (true) or `timeout` has passed (false). A file that cannot be read
// meanwhile is read again at the next poll.
bool wait_for_state(const StatePlace& place, const StateCondition& condition, std::chrono::milliseconds timeout,
                    std::chrono::milliseconds poll = std::chrono::milliseconds(100));

}  // namespace devkit
