/*
 * Keeps one section of the shared state file up to date. state_init derives header, path and mutex
 * from the two folders; until then the other operations return at once. Each of them holds a
 * StateLock while it reads the file, works on its lines and writes back any change.
 */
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

}  // namespace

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
  // The header is looked up in the form this file's encoding can hold; the plain one might never
  // match, and each call would add another section.
  set_section_key(text->lines, stored_header(state.header, text->encoding), key, value);
  write_state_file(state.path, *text);
}

std::optional<std::u16string> state_get(std::u16string_view key) {
  const DeviceState& state = device_state();
  if (!state.initialised) return std::nullopt;
  const StateLock lock(state.mutex);
  const std::optional<StateText> text = read_state_file(state.path);
  if (!text) return std::nullopt;
  return section_key_value(text->lines, stored_header(state.header, text->encoding), key);
}

void state_remove_section() {
  const DeviceState& state = device_state();
  if (!state.initialised) return;
  const StateLock lock(state.mutex);
  std::optional<StateText> text = read_state_file(state.path);
  // Without a readable file or a removed section nothing is written.
  if (text && remove_section(text->lines, stored_header(state.header, text->encoding))) {
    write_state_file(state.path, *text);
  }
}

bool state_release() {
  // Must come first: it needs the path, header and mutex that the reset below discards.
  state_remove_section();
  DeviceState& state = device_state();
  platform::close_mutex(state.mutex);
  state = {};
  return true;
}
