#include "device_state.h"

#include "state_file.h"

namespace {

struct DeviceState {
  bool initialised = false;
  std::u16string header;
  std::u16string path;
  platform::Mutex mutex;
};

DeviceState& device_state() {
  static DeviceState state;
  return state;
}

bool contains(std::u16string_view line, std::u16string_view part) { return line.find(part) != line.npos; }

}  // namespace

// Key lines are looked for below the header only: a device folder whose name
// holds "key=" must not have its header taken for a key line.

bool state_init(const std::optional<std::u16string>& base_folder, const std::optional<std::u16string>& device_folder) {
  DeviceState& state = device_state();
  platform::close_mutex(state.mutex);  // a second start keeps no stray handle
  state.initialised = true;
  state.header = section_header(device_folder.value_or(u""));
  state.path = state_file_path(base_folder.value_or(u""));
  state.mutex = platform::create_mutex(state_mutex_name(base_folder.value_or(u"")));
  return true;
}

void state_set(std::u16string_view key, std::u16string_view value) {
  const DeviceState& state = device_state();
  if (!state.initialised) return;
  const StateLock lock(state.mutex);
  std::optional<StateText> text = read_state_file(state.path);
  if (!text) return;
  std::vector<std::u16string>& lines = text->lines;
  std::size_t header = 0;
  if (const auto found = find_section(lines, state.header)) {
    header = *found;
  } else {
    lines.insert(lines.begin(), state.header);
  }
  const std::size_t end = section_end(lines, header);
  const std::u16string tag = std::u16string(key) + u"=";
  std::size_t line = header + 1;
  while (line <= end && !contains(lines[line], tag)) ++line;
  if (line > end) {
    line = header + 1;
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(line), tag);
  }
  lines[line] = tag + std::u16string(value);
  write_state_file(state.path, *text);
}

std::optional<std::u16string> state_get(std::u16string_view key) {
  const DeviceState& state = device_state();
  if (!state.initialised) return std::nullopt;
  const StateLock lock(state.mutex);
  const std::optional<StateText> text = read_state_file(state.path);
  if (!text) return std::nullopt;
  const std::vector<std::u16string>& lines = text->lines;
  const auto header = find_section(lines, state.header);
  if (!header) return std::nullopt;
  for (std::size_t line = section_end(lines, *header); line > *header; --line) {
    const std::u16string& text_line = lines[line];
    const std::size_t equals = text_line.find(u'=');
    if (contains(text_line, key) && equals != text_line.npos && equals + 1 < text_line.size()) {
      return text_line.substr(equals + 1);
    }
  }
  return std::nullopt;
}

void state_remove_section() {
  const DeviceState& state = device_state();
  if (!state.initialised) return;
  const StateLock lock(state.mutex);
  std::optional<StateText> text = read_state_file(state.path);
  if (!text) return;
  std::vector<std::u16string>& lines = text->lines;
  const auto header = find_section(lines, state.header);
  if (!header) return;
  const std::size_t end = section_end(lines, *header);
  const auto first = lines.begin() + static_cast<std::ptrdiff_t>(*header);
  lines.erase(first, first + static_cast<std::ptrdiff_t>(end - *header + 1));
  write_state_file(state.path, *text);
}

bool state_release() {
  state_remove_section();
  DeviceState& state = device_state();
  platform::close_mutex(state.mutex);
  state = {};
  return true;
}
