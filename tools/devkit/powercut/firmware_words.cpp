/*
 * Turns a listed write event and a cut point into a sentence that names the container area written
 * and, where known, the storing function and line. The place is won back from the event's own
 * text: a fixed prefix followed by a hex offset is parsed to a number and measured against the
 * area starts taken from the container's map. Areas and symbols are read from container bytes
 * beforehand and handed in with the event. Either may be absent: without symbols a store is named
 * by its code offset, without areas the event's text is kept.
 */
#include "firmware_words.h"

#include <iostream>
#include <string_view>

#include "byte_order.h"
#include "hex_text.h"
#include "container.h"
#include "platform.h"
#include "sha256.h"

namespace devkit {
namespace {

constexpr std::string_view store_words = "a firmware store at container offset ";
constexpr std::string_view runner_page_words = "the runner's first write into the container page at offset ";

// The offset that the runner's words give after `prefix`, in hex.
std::optional<std::uint32_t> offset_after(std::string_view what, std::string_view prefix) {
  // The digits must be lower-case hex and run to the end of the text, so a trailing word or an
  // upper-case digit gives nothing rather than a wrong offset.
  if (!what.starts_with(prefix) || !what.substr(prefix.size()).starts_with("0x")) return std::nullopt;
  std::uint64_t value = 0;
  std::size_t digits = 0;
  for (const char c : what.substr(prefix.size() + 2)) {
    const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (digit < 0) return std::nullopt;
    value = value * 16 + static_cast<std::uint64_t>(digit);
    // Eight hex digits fill 32 bits. Stopping at the ninth keeps the narrowing at the return from
    // losing bits, and leading zeros count towards the eight.
    if (++digits > 8) return std::nullopt;
  }
  if (digits == 0) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

// The function and the source line of the storing instruction.
void add_source(FirmwareWords& words, const SymbolTable& symbols, std::uint32_t code_offset) {
  const SourcePlace source = source_place(symbols, DeviceArea::code, code_offset);
  words.function = source.symbol;
  if (source.line != 0) words.source = source.file + ":" + std::to_string(source.line);
}

std::string store_text(const FirmwareWords& words, const ListedEvent& event, const CutPoint& point) {
  std::string text = std::string(point.written == 0 ? "before" : "in") + " the store at " + words.place;
  if (!words.function.empty()) {
    text += " by " + words.function;
    if (!words.source.empty()) text += " at " + words.source;
  } else if (!words.code.empty()) {
    text += " by the instruction at " + words.code;
  }
  if (point.written != 0) {
    text += ", after " + std::to_string(point.written) + " of its " + std::to_string(event.width) + " bytes";
  }
  return text;
}

}  // namespace

std::optional<ContainerAreas> container_areas(const std::vector<std::uint8_t>& container) {
  // The map is read through a bare pointer that carries no length, so the size has to be checked
  // first.
  if (container.size() < fixed_part_size) return std::nullopt;
  const ContainerMap map = read_container_map(container.data());
  // The map gives slot 2 relative to the alt area. The sum is taken in 64 bits because 0xFFFFFF00
  // + 0x2000 would wrap to 0x1F00 in 32 bits and pass the order check.
  const std::uint64_t slot2 = std::uint64_t{map.alt_area_offset} + map.alt_slot2_offset;
  const bool in_order = fixed_part_size <= map.base_image_offset && map.base_image_offset <= map.alt_area_offset &&
                        slot2 <= map.nvol_area_offset;
  if (!in_order) return std::nullopt;
  // The narrowing loses nothing: slot 2 was just found to be no greater than a 32-bit offset.
  return ContainerAreas{map.base_image_offset, map.alt_area_offset, static_cast<std::uint32_t>(slot2),
                        map.nvol_area_offset};
}

std::string area_place(const ContainerAreas& areas, std::uint32_t offset) {
  // Tested from the highest start down, so the first start at or below the offset wins; this
  // relies on the order that container_areas checked. With nvol at 0x5000 and slot 2 at 0x3000,
  // 0x4fff gives slot2+0x1fff.
  if (offset >= areas.nvol) return "nvol+" + hex_number(offset - areas.nvol);
  if (offset >= areas.slot2) return "slot2+" + hex_number(offset - areas.slot2);
  if (offset >= areas.slot1) return "slot1+" + hex_number(offset - areas.slot1);
  if (offset >= areas.base_image) return "base+" + hex_number(offset - areas.base_image);
  return "fixed+" + hex_number(offset);
}

FirmwareWords firmware_words(const ListedEvent& event, const CutPoint& point,
                             const std::optional<ContainerAreas>& areas, const SymbolTable* symbols) {
  FirmwareWords words;
  const std::optional<std::uint32_t> store = offset_after(event.what, store_words);
  if (store && areas) {
    words.place = area_place(*areas, *store);
    if (event.code_offset) {
      words.code = "code+" + hex_number(*event.code_offset);
      if (symbols != nullptr) add_source(words, *symbols, *event.code_offset);
    }
    words.text = store_text(words, event, point);
    return words;
  }
  const std::optional<std::uint32_t> page = offset_after(event.what, runner_page_words);
  if (page && areas) {
    words.place = area_place(*areas, *page);
    words.text = "before the runner's first write into the page at " + words.place;
    return words;
  }
  words.text = (point.written == 0 ? "before " : "in ") + event.what;
  return words;
}

std::optional<SymbolTable> symbols_of_base_image(const std::vector<std::uint8_t>& container, const std::string& path) {
  if (path.empty()) return std::nullopt;
  const auto say = [&](const std::string& why) {
    std::cerr << "devkit: " << path << ": " << why << "; the cut points are named without functions and lines\n";
    return std::nullopt;
  };
  std::optional<SymbolTable> table = read_symbol_file(platform::from_utf8(path));
  if (!table) return say("not a readable symbol file");
  if (container.size() < fixed_part_size) return say("the container has no base image");
  const std::uint64_t base = read_container_map(container.data()).base_image_offset;
  // The length field has to lie inside the file before it is read. `base` is 64 bits wide, so
  // neither this sum nor the one below can wrap.
  if (base + image_length_offset + 4 > container.size()) return say("the container has no base image");
  const std::uint32_t length = read_be32(container.data(), static_cast<std::uint32_t>(base + image_length_offset));
  if (base + length > container.size()) return say("the container's base image does not fit the file");
  // The digest covers the base image alone, so changes in the slots or the nvol area do not
  // unmatch the symbol file.
  if (sha256(container.data() + base, length) != table->image_digest) {
    return say("made for another image than the container's base image");
  }
  return table;
}

}  // namespace devkit
