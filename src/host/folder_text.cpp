#include "folder_text.h"

#include <string>

#include "platform.h"

int copy_folder_text(std::u16string_view text, char* buffer, std::uint32_t size) {
  // The buffer comes from the firmware: null is the one address that can be
  // refused here rather than by a fault.
  if (buffer == nullptr) return 0;
  const std::string converted = platform::to_ansi(text);
  if (converted.size() >= size) return 0;
  converted.copy(buffer, converted.size());
  buffer[converted.size()] = '\0';
  return 1;
}
