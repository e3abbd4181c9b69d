#pragma once
// The runner's start-up settings: the three folders and the five run options
// read once from the executable's path and the command line, and the helpers
// that turn folders into paths. Unrecognised options are ignored, never refused.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// A folder text: absent (nullopt) or present, possibly empty; when not empty it
// ends with the platform's folder separator.
using FolderText = std::optional<std::u16string>;

struct Folders {
  FolderText exe_folder;     // the executable's folder
  FolderText base_folder;    // with -fw: the parent of exe_folder; else from the quoted form
  FolderText device_folder;  // with -fw only: its value, relative to base_folder
};

struct RunOptions {
  bool master_reset = false;
  bool use_log_file = false;
  bool debug = false;
  std::int32_t editor_number = 0;
  bool editor_debug = false;
  // -timeout SECONDS: a firmware entry still running after that long is
  // stopped; 0, the default, lets it run for ever. IDEs that predate it never
  // pass it.
  std::uint32_t timeout_seconds = 0;
};

// The longest timeout whose milliseconds fit in 32 bits.
inline constexpr std::uint32_t largest_timeout_seconds = 4294967;

// IDE mode: the runner publishes its state for the IDE.
inline bool ide_mode(const RunOptions& options) { return options.debug || options.editor_number != 0; }

// The folders of this process, filled by parse_command_line and read by the
// log file and the boot controller, which hands them to the host services.
Folders& process_folders();

// Reads the executable's path and the command line from the platform. False,
// with nothing changed, only when the executable's path cannot be read.
bool parse_command_line(Folders& folders, RunOptions& options);

// The same from given texts; `executable_path` empty counts as unreadable.
bool parse_command_line_text(std::u16string_view executable_path, std::u16string_view command_line,
                             Folders& folders, RunOptions& options);

// base + device + name, skipping absent parts, falling back to the executable's
// folder only when both are absent. Parts are joined as they stand.
std::u16string compose_path(const FolderText& exe_folder, const FolderText& base_folder,
                            const FolderText& device_folder, std::u16string_view file_name);

bool file_exists(const std::u16string& path);
// Size in bytes; 0 when it cannot be read or does not fit a signed 32-bit value.
std::int32_t file_size(const std::u16string& path);

// The folder handed to the firmware as the library base: base_folder when a
// non-empty device folder is present, otherwise exe_folder.
const FolderText& library_base_folder(const Folders& folders);

// Where the runner's own reports (the crash report) go. With -fw, beside the
// log file: the device's folder. Otherwise beside the container, where the
// user who named it looks and may write; the log file stays in the
// executable's folder, which may belong to another user.
std::u16string report_folder(const Folders& folders);
