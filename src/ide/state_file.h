#pragma once
// The pieces of the device state file that the runner (device_state.h) and
// devkit's ide command share, so that both read, lay out and lock the file
// the same way.
//
// The file is a list of text lines (ending at CR, LF or CR LF, written back
// each followed by CR LF) in the encoding its byte-order mark names (UTF-8,
// UTF-16 LE or BE, written back with the mark) or, without a mark, in the
// ANSI code page. A section runs from its "[name]" header down to the line
// before the next line that contains "[" anywhere, or to the last line.
//
// Writing is crash-safe: the new text goes to a temporary file beside the
// state file, which then takes the state file's place in one step; only where
// the system refuses that (a reader on Windows that does not share deletion)
// is the file rewritten in place.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform.h"

enum class StateEncoding { ansi, utf8, utf16le, utf16be };

struct StateText {
  std::vector<std::u16string> lines;
  StateEncoding encoding = StateEncoding::ansi;  // new files are ANSI
};

StateText decode_state_text(std::string_view bytes);
std::string encode_state_text(const StateText& text);

// The file's lines; an empty text when there is no file; nothing when the file
// is there but cannot be read (a folder, a file held exclusively).
std::optional<StateText> read_state_file(const std::u16string& path);
// False when the file could not be written at all; the old file then stays.
bool write_state_file(const std::u16string& path, const StateText& text);

// "[" + device folder without one trailing folder separator + "]".
std::u16string section_header(std::u16string_view device_folder);
// The header as a file in `encoding` gives it back once written: an ANSI file
// holds only its code page's characters and a UTF-8 file no unpaired UTF-16
// surrogate, so a device folder named outside them must be looked for the way
// it reads back, or it would never be found again. UTF-16 keeps every unit.
std::u16string stored_header(std::u16string_view header, StateEncoding encoding);
// The base folder (ending with a separator, or empty for the current folder)
// + "PC_DEVICES.DAT".
std::u16string state_file_path(std::u16string_view base_folder);
// "T3_Project_Devices_" + base folder with every '\', '/' and ':' turned into '_'.
std::u16string state_mutex_name(std::u16string_view base_folder);

// Index of the first line equal to `header`, ignoring letter case.
std::optional<std::size_t> find_section(const std::vector<std::u16string>& lines, std::u16string_view header);
// Index of the section's last line; `header_index` must be a line of `lines`.
std::size_t section_end(const std::vector<std::u16string>& lines, std::size_t header_index);

// The runner's three edits of the line list, each confined to the section
// `header`. Key lines are looked for below the header only: a device folder
// whose name holds "key=" must not have its header taken for a key line.
//
// Replaces the first line of the section that contains key + "=" by
// key=value; without one, inserts it right below the header; without the
// section, inserts the header at the top of the file first.
void set_section_key(std::vector<std::u16string>& lines, std::u16string_view header, std::u16string_view key,
                     std::u16string_view value);
// Going up from the section's last line, the first line that contains `key`
// and has a character after its first "=": the text after that "=".
std::optional<std::u16string> section_key_value(const std::vector<std::u16string>& lines, std::u16string_view header,
                                                std::u16string_view key);
// Deletes the section's header and key lines; false when there is no section.
bool remove_section(std::vector<std::u16string>& lines, std::u16string_view header);

// The named mutex held for one read-modify-write: waited for 2000 ms, once
// more after an abandoned wait, and released once for every wait that
// acquired it. When it cannot be had the operation goes on without it.
struct StateLock {
  explicit StateLock(platform::Mutex mutex);
  ~StateLock();
  StateLock(const StateLock&) = delete;
  StateLock& operator=(const StateLock&) = delete;

  platform::Mutex mutex;
  int acquired = 0;  // waits that acquired the mutex
};
