#include "ide_state.h"

#include <filesystem>
#include <thread>

#include "device_folder.h"
#include "platform.h"
#include "refused.h"

namespace devkit {
namespace {

std::string utf8(std::u16string_view text) { return platform::to_utf8(text); }

// Runs `step` with the state mutex held as the runner holds it, and lets the
// mutex go (and its handle) however the step ends.
template <typename Step>
auto under_state_mutex(const std::u16string& base_folder, Step step) {
  struct Handle {
    platform::Mutex mutex;
    ~Handle() { platform::close_mutex(mutex); }
  } handle{platform::create_mutex(state_mutex_name(base_folder))};
  const StateLock lock(handle.mutex);
  return step(state_file_path(base_folder));
}

StateText read_or_refuse(const std::u16string& path) {
  std::optional<StateText> text = read_state_file(path);
  if (!text) throw Refused(utf8(path) + ": cannot be read");
  return *text;
}

// Index of the lowest line of the section whose text before its first "=" is `key`.
std::optional<std::size_t> key_line(const std::vector<std::u16string>& lines, std::size_t header_index,
                                    std::u16string_view key) {
  for (std::size_t line = section_end(lines, header_index); line > header_index; --line) {
    const std::u16string_view text = lines[line];
    const std::size_t equals = text.find(u'=');
    if (equals != text.npos && text.substr(0, equals) == key) return line;
  }
  return std::nullopt;
}

// A line break would split the line, a "[" would end the section early, an
// "=" in the key would move the key's end.
void check_key_line(std::u16string_view key, std::u16string_view value) {
  if (key.empty()) throw Refused("the key is empty");
  if (key.find_first_of(u"=[\r\n") != key.npos) throw Refused("a key holds no '=', '[' or line break");
  if (value.find_first_of(u"[\r\n") != value.npos) throw Refused("a value holds no '[' or line break");
}

bool condition_holds(const StatePlace& place, const StateCondition& condition) {
  return under_state_mutex(place.base_folder, [&](const std::u16string& path) {
    const std::optional<StateText> text = read_state_file(path);
    if (!text) return false;
    const auto header = find_section(text->lines, place.header);
    if (condition.gone) return !header;
    return header && section_value(text->lines, *header, condition.key) == condition.value;
  });
}

}  // namespace

StatePlace state_place(const std::string& base, const std::string& device) {
  namespace fs = std::filesystem;
  std::u16string base_folder = fs::weakly_canonical(fs::absolute(fs::path(base))).u16string();
  if (base_folder.empty() || !platform::is_folder_separator(base_folder.back())) {
    base_folder += platform::folder_separator();
  }
  return {base_folder, section_header(device_folder_of_fw_value(platform::from_utf8(device)))};
}

StateText read_state(const std::u16string& base_folder) {
  return under_state_mutex(base_folder, read_or_refuse);
}

std::optional<std::u16string> section_value(const std::vector<std::u16string>& lines, std::size_t header_index,
                                            std::u16string_view key) {
  const auto line = key_line(lines, header_index, key);
  if (!line) return std::nullopt;
  return lines[*line].substr(key.size() + 1);
}

void set_state_key(const StatePlace& place, std::u16string_view key, std::u16string_view value) {
  set_state_keys(place, {{std::u16string(key), std::u16string(value)}});
}

void set_state_keys(const StatePlace& place, const std::vector<StateKey>& keys) {
  for (const StateKey& key : keys) check_key_line(key.key, key.value);
  under_state_mutex(place.base_folder, [&](const std::u16string& path) {
    StateText text = read_or_refuse(path);
    std::vector<std::u16string>& lines = text.lines;
    std::size_t header = 0;
    if (const auto found = find_section(lines, place.header)) {
      header = *found;
    } else {
      lines.insert(lines.begin(), place.header);
    }
    for (const StateKey& key : keys) {
      const std::u16string line = key.key + u"=" + key.value;
      if (const auto existing = key_line(lines, header, key.key)) {
        lines[*existing] = line;
      } else {
        lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(section_end(lines, header) + 1), line);
      }
    }
    if (!write_state_file(path, text)) throw Refused(utf8(path) + ": cannot be written");
  });
}

void remove_state_section(const StatePlace& place) {
  under_state_mutex(place.base_folder, [&](const std::u16string& path) {
    StateText text = read_or_refuse(path);
    if (remove_section(text.lines, place.header) && !write_state_file(path, text)) {
      throw Refused(utf8(path) + ": cannot be written");
    }
  });
}

bool wait_for_state(const StatePlace& place, const StateCondition& condition, std::chrono::milliseconds timeout,
                    std::chrono::milliseconds poll) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition_holds(place, condition)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(poll);
  }
  return true;
}

}  // namespace devkit
