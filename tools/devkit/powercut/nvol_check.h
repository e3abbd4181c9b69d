#pragma once
// A byte that must hold a value in the container after a boot, written
// "nvol+OFFSET=VALUE": OFFSET counts from the start of the non-volatile area
// (the map's nvol_area_offset), OFFSET and VALUE are decimal or 0x hex, VALUE
// is one byte.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace devkit {

struct NvolCheck {
  std::uint32_t offset = 0;
  std::uint8_t value = 0;
};

// Refused, saying why, for text that is not such a check.
NvolCheck parse_nvol_check(std::string_view text);

// Empty when every check holds in `container`; otherwise what the first one
// that does not hold found, a byte outside the file included.
std::string failed_nvol_check(const std::vector<std::uint8_t>& container, const std::vector<NvolCheck>& checks);

}  // namespace devkit
