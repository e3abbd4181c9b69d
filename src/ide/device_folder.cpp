#include "device_folder.h"

#include "platform.h"

void unescape_percent(std::u16string& text) {
  for (std::size_t percent = text.find(u'%'); percent != text.npos; percent = text.find(u'%')) {
    text.erase(percent, 1);
    if (text.size() - percent < 2) continue;  // too short to be an escape: only the % goes
    const auto code = static_cast<char16_t>(platform::text_to_long(std::u16string_view(text).substr(percent, 2), 16) & 0xFFFF);
    if (code == 0) {
      text.resize(percent);
      return;
    }
    text.replace(percent, 2, 1, code);
  }
}

std::u16string device_folder_of_fw_value(std::u16string_view fw_value) {
  std::u16string device(fw_value);
  if (device.empty()) return device;
  if (!platform::is_folder_separator(device.back())) device += platform::folder_separator();
  unescape_percent(device);
  for (char16_t& c : device) {
    if (platform::is_folder_separator(c)) c = platform::folder_separator();
  }
  return device;
}
