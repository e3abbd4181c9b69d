#include "nvol_check.h"

#include <charconv>
#include <cstdio>
#include <optional>

#include "container.h"
#include "refused.h"

namespace devkit {
namespace {

constexpr std::size_t map_end = container_map_offset + 7 * 4;  // the map's seven words

std::optional<std::uint64_t> c_number(std::string_view text) {
  int base = 10;
  if (text.starts_with("0x") || text.starts_with("0X")) {
    text.remove_prefix(2);
    base = 16;
  }
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (text.empty() || error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string hex(std::uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

}  // namespace

NvolCheck parse_nvol_check(std::string_view text) {
  const std::string quoted = "\"" + std::string(text) + "\"";
  constexpr std::string_view prefix = "nvol+";
  const std::size_t equals = text.find('=');
  if (!text.starts_with(prefix) || equals == std::string_view::npos) {
    throw Refused(quoted + " is not nvol+OFFSET=VALUE");
  }
  const auto offset = c_number(text.substr(prefix.size(), equals - prefix.size()));
  const auto value = c_number(text.substr(equals + 1));
  if (!offset || *offset > UINT32_MAX) throw Refused(quoted + ": the offset is no 32-bit number");
  if (!value || *value > 0xFF) throw Refused(quoted + ": the value is no byte");
  return {static_cast<std::uint32_t>(*offset), static_cast<std::uint8_t>(*value)};
}

std::string failed_nvol_check(const std::vector<std::uint8_t>& container, const std::vector<NvolCheck>& checks) {
  if (checks.empty()) return "";
  if (container.size() < map_end) return "the container is too short to hold its map";
  const std::uint64_t nvol = read_container_map(container.data()).nvol_area_offset;
  for (const NvolCheck& check : checks) {
    const std::uint64_t at = nvol + check.offset;
    const std::string name = "nvol+" + hex(check.offset);
    if (at >= container.size()) {
      return name + " lies outside the container (" + hex(container.size()) + " bytes, non-volatile area at " +
             hex(nvol) + ")";
    }
    if (container[at] != check.value) return name + " is " + hex(container[at]) + ", not " + hex(check.value);
  }
  return "";
}

}  // namespace devkit
