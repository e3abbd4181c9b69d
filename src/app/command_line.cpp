#include "command_line.h"

#include <algorithm>
#include <climits>

#include "device_folder.h"
#include "platform.h"

namespace {

constexpr std::u16string_view fw_option = u"-fw";
constexpr std::u16string_view container_name = u"device.bin";

bool contains(std::u16string_view text, std::u16string_view what) { return text.find(what) != text.npos; }

bool ends_with_separator(std::u16string_view text) {
  return !text.empty() && platform::is_folder_separator(text.back());
}

void append_separator_if_missing(std::u16string& folder) {
  if (!ends_with_separator(folder)) folder += platform::folder_separator();
}

// The folder part of a path: everything up to and including its last separator.
std::u16string folder_of(std::u16string_view path) {
  std::size_t end = path.size();
  while (end > 0 && !platform::is_folder_separator(path[end - 1])) --end;
  return std::u16string(path.substr(0, end));
}

// The parent of a folder that ends with a separator. A root folder has no
// parent; it is taken as its own, as "cd .." does there.
std::u16string parent_folder(const std::u16string& folder) {
  if (folder.size() < 2) return folder;
  std::size_t end = folder.size() - 1;
  while (end > 0 && !platform::is_folder_separator(folder[end - 1])) --end;
  return end == 0 ? folder : folder.substr(0, end);
}

// The value after an option: one separator character is skipped (two when the
// second is a space), and the value runs to the next space. At the end of the
// line a double quote anywhere in the rest shortens it by one character, which
// drops the closing quote of a quoted line. Absent when the option is.
std::optional<std::u16string> option_value(std::u16string_view line, std::u16string_view option) {
  const std::size_t found = line.find(option);
  if (found == line.npos) return std::nullopt;
  const std::size_t separator = found + option.size();
  std::size_t start = separator + 1;
  if (start < line.size() && line[start] == u' ') ++start;
  if (start >= line.size()) return std::u16string();
  std::size_t end = line.find(u' ', start);
  if (end == line.npos) {
    end = line.size();
    if (contains(line.substr(start), u"\"")) --end;
  }
  return std::u16string(line.substr(start, end - start));
}

void read_fw_branch(std::u16string_view line, Folders& folders, RunOptions& options) {
  folders.base_folder = parent_folder(*folders.exe_folder);

  // An empty value names no device folder: the container lies in the base folder.
  folders.device_folder = device_folder_of_fw_value(option_value(line, fw_option).value_or(u""));

  options.debug = contains(line, u"-debug");
  const std::u16string editor = option_value(line, u"-vistal").value_or(u"");
  if (!editor.empty()) {
    options.editor_number = platform::text_to_long(editor, 10);
    options.editor_debug = contains(line, u"-vistal_debug");
  }
}

// "program" "folder\device.bin": the folder between the quote-space-quote and
// the first device.bin. Nothing in between is the empty folder, which becomes
// the root. A device.bin before that sequence gives no base folder.
void read_quoted_form(std::u16string_view line, Folders& folders) {
  const std::size_t quotes = line.find(u"\" \"");
  const std::size_t name = line.find(container_name);
  if (quotes == line.npos || name == line.npos) return;
  const std::size_t start = quotes + 3;
  if (name < start) return;
  std::u16string base(line.substr(start, name - start));
  append_separator_if_missing(base);
  folders.base_folder = base;
}

// A value that is no positive number sets no timeout; one too large to count
// in milliseconds is as good as none either, and is held at the largest.
std::uint32_t timeout_seconds(std::u16string_view line) {
  const std::optional<std::u16string> value = option_value(line, u"-timeout");
  if (!value) return 0;
  const std::int32_t seconds = platform::text_to_long(*value, 10);
  if (seconds <= 0) return 0;
  return std::min(static_cast<std::uint32_t>(seconds), largest_timeout_seconds);
}

}  // namespace

Folders& process_folders() {
  static Folders folders;
  return folders;
}

bool parse_command_line(Folders& folders, RunOptions& options) {
  return parse_command_line_text(platform::executable_path(), platform::command_line(), folders, options);
}

bool parse_command_line_text(std::u16string_view executable_path, std::u16string_view line,
                             Folders& folders, RunOptions& options) {
  if (executable_path.empty()) return false;
  folders = Folders{};
  folders.exe_folder = folder_of(executable_path);
  options.master_reset = contains(line, u"-master_reset");
  options.use_log_file = contains(line, u"-uselogfile");
  options.timeout_seconds = timeout_seconds(line);
  if (contains(line, fw_option)) {
    read_fw_branch(line, folders, options);
  } else {
    read_quoted_form(line, folders);
  }
  return true;
}

std::u16string compose_path(const FolderText& exe_folder, const FolderText& base_folder,
                            const FolderText& device_folder, std::u16string_view file_name) {
  std::u16string path;
  if (base_folder) path += *base_folder;
  if (device_folder) path += *device_folder;
  if (!base_folder && !device_folder && exe_folder) path += *exe_folder;
  path += file_name;
  return path;
}

bool file_exists(const std::u16string& path) { return platform::stat_path(path).exists; }

std::int32_t file_size(const std::u16string& path) {
  const platform::FileInfo info = platform::stat_path(path);
  if (!info.exists || info.size > INT32_MAX) return 0;
  return static_cast<std::int32_t>(info.size);
}

const FolderText& library_base_folder(const Folders& folders) {
  const bool device_given = folders.device_folder && !folders.device_folder->empty();
  return device_given ? folders.base_folder : folders.exe_folder;
}

std::u16string report_folder(const Folders& folders) {
  if (!folders.device_folder) return compose_path(folders.exe_folder, folders.base_folder, folders.device_folder, u"");
  return library_base_folder(folders).value_or(u"") + *folders.device_folder;
}
