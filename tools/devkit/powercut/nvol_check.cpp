/*
 * Turns the text of a byte check into an offset and a value, and later looks such bytes up in a
 * container image. Both numbers are range-checked while parsing, so the narrowing casts there lose
 * nothing and the lookup has only the container's size left to test.
 */
#include "nvol_check.h"


#include "container.h"
#include "hex_text.h"
#include "refused.h"

namespace devkit {

NvolCheck parse_nvol_check(std::string_view text) {
  const std::string quoted = "\"" + std::string(text) + "\"";
  constexpr std::string_view prefix = "nvol+";
  const std::size_t equals = text.find('=');
  if (!text.starts_with(prefix) || equals == std::string_view::npos) {
    throw Refused(quoted + " is not nvol+OFFSET=VALUE");
  }
  // In "nvol+0x10=1" the prefix takes 5 characters and '=' stands at 9, so the offset text is the
  // 4 characters "0x10".
  const auto offset = c_number(text.substr(prefix.size(), equals - prefix.size()));
  const auto value = c_number(text.substr(equals + 1));
  if (!offset || *offset > UINT32_MAX) throw Refused(quoted + ": the offset is no 32-bit number");
  if (!value || *value > 0xFF) throw Refused(quoted + ": the value is no byte");
  return {static_cast<std::uint32_t>(*offset), static_cast<std::uint8_t>(*value)};
}

std::string failed_nvol_check(const std::vector<std::uint8_t>& container, const std::vector<NvolCheck>& checks) {
  if (checks.empty()) return "";
  if (container.size() < container_map_end) return "the container is too short to hold its map";
  const std::uint64_t nvol = read_container_map(container.data()).nvol_area_offset;
  for (const NvolCheck& check : checks) {
    // The sum is made in 64 bits, so that a large 32-bit offset does not wrap at 32 bits to an
    // index inside the container.
    const std::uint64_t at = nvol + check.offset;
    const std::string name = "nvol+" + hex_number(check.offset);
    if (at >= container.size()) {
      return name + " lies outside the container (" + hex_number(container.size()) + " bytes, non-volatile area at " +
             hex_number(nvol) + ")";
    }
    if (container[at] != check.value) return name + " is " + hex_number(container[at]) + ", not " + hex_number(check.value);
  }
  return "";
}

}  // namespace devkit
