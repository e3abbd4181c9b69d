#include "report.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "command_line.h"
#include "folder_text.h"
#include "platform.h"

namespace {

constexpr std::uint32_t log_path_capacity = 256;
constexpr std::string_view log_file_name = "device_log.txt";

char log_path[log_path_capacity] = "";

// Library base folder + device folder + file name, as the firmware sees the
// two folders; empty when the whole path does not fit the buffer.
void build_log_path() {
  const Folders& folders = process_folders();
  if (copy_folder_text(library_base_folder(folders).value_or(u""), log_path, log_path_capacity) == 0) return;
  const std::size_t base_length = std::strlen(log_path);
  char* device_part = log_path + base_length;
  if (copy_folder_text(folders.device_folder.value_or(u""), device_part, log_path_capacity - base_length) == 0) {
    log_path[0] = '\0';
    return;
  }
  const std::size_t length = std::strlen(log_path);
  if (length + log_file_name.size() + 1 > log_path_capacity) {
    log_path[0] = '\0';
    return;
  }
  log_file_name.copy(log_path + length, log_file_name.size());
  log_path[length + log_file_name.size()] = '\0';
}

std::string time_stamp() {
  char stamp[80] = "";
  const std::time_t now = std::time(nullptr);
  if (const std::tm* local = std::localtime(&now)) std::strftime(stamp, sizeof stamp, "%d/%m/%Y %X", local);
  return stamp;
}

}  // namespace

int report_message(bool use_log_file, std::u16string_view text) {
  if (!use_log_file) {
    platform::message_box(std::u16string(text), u"Error");
    return 1;
  }
  const std::string converted = platform::to_ansi(text);
  if (converted.empty()) return 1;
  append_log_line(time_stamp() + " " + converted);
  return 1;
}

int append_log_line(std::string_view line) {
  if (log_path[0] == '\0') build_log_path();
  if (log_path[0] == '\0') return 1;
  // Binary append: the entries carry their own CR LF, which a text-mode stream
  // on Windows would turn into CR CR LF.
  std::FILE* file = platform::open_c_file(platform::from_ansi(log_path), "ab");
  if (file == nullptr) return 1;
  std::fwrite("\r\n", 1, 2, file);
  std::fwrite(line.data(), 1, line.size(), file);
  std::fclose(file);
  return 1;
}

void forget_log_path() { log_path[0] = '\0'; }
