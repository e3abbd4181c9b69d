/*
 * Turns an address into one line of text that names its area, symbol and source line. An address
 * written as area plus offset goes straight to the description, while an absolute one is first
 * matched against the area bases that the caller knows. Both ways end in the same lookup in the
 * symbol table. Malformed input throws std::invalid_argument, but an address outside the known
 * areas is an ordinary answer.
 */
#include "symbolize.h"

#include <stdexcept>

#include "hex_text.h"

namespace devkit {
namespace {

// Where the table's sections of `area` end: an address beyond is not the area's.
std::uint64_t area_extent(const SymbolTable& table, DeviceArea area) {
  // 64 bits wide, so that offset plus size cannot wrap. An area without sections keeps 0 and so
  // matches no address.
  std::uint64_t extent = 0;
  for (const SymbolSection& s : table.sections) {
    if (s.area == area) extent = std::max(extent, std::uint64_t{s.offset} + s.size);
  }
  return extent;
}

struct AreaOffset {
  DeviceArea area = DeviceArea::code;
  std::uint32_t offset = 0;
};

std::optional<AreaOffset> absolute_place(const SymbolTable& table, std::uint32_t address, const KnownBases& bases) {
  const std::pair<DeviceArea, std::optional<std::uint32_t>> known[] = {
      {DeviceArea::code, bases.code}, {DeviceArea::data, bases.data}, {DeviceArea::nvol, bases.nvol}};
  for (const auto& [area, base] : known) {
    // The check against the base comes first, as the unsigned subtraction would wrap for a lower
    // address.
    if (base && address >= *base && address - *base < area_extent(table, area)) return AreaOffset{area, address - *base};
  }
  return std::nullopt;
}

std::string described(const SymbolTable& table, const AreaOffset& at) {
  const SourcePlace place = source_place(table, at.area, at.offset);
  std::string text = std::string(device_area_name(at.area)) + "+" + hex_number(at.offset);
  if (!place.symbol.empty()) text += " " + place.symbol + "+" + hex_number(place.symbol_offset);
  if (place.line != 0) text += " at " + place.file + ":" + std::to_string(place.line);
  if (place.symbol.empty() && place.line == 0) text += " ??";
  return text;
}

}  // namespace

std::string symbolize(const SymbolTable& table, const std::string& address, const KnownBases& bases) {
  const std::size_t plus = address.find('+');
  if (plus != std::string::npos) {
    const std::optional<DeviceArea> area = device_area_named(std::string_view(address).substr(0, plus));
    const std::optional<std::uint32_t> offset = hex_value(std::string_view(address).substr(plus + 1));
    if (!area || !offset) throw std::invalid_argument("expected AREA+0xOFFSET (code, data or nvol), got " + address);
    return described(table, {*area, *offset});
  }
  const std::optional<std::uint32_t> value = hex_value(address);
  if (!value) throw std::invalid_argument("expected AREA+0xOFFSET or a hex address, got " + address);
  // Checked after parsing, so a malformed address is reported as such even when no base is given.
  if (!bases.code && !bases.data && !bases.nvol) {
    throw std::invalid_argument("the address " + address + " needs --code-base, --data-base or --nvol-base");
  }
  const std::optional<AreaOffset> at = absolute_place(table, *value, bases);
  return address + " " + (at ? described(table, *at) : "lies in no area at these bases");
}

}  // namespace devkit
