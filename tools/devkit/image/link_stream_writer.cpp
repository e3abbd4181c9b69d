#include "link_stream_writer.h"

#include <stdexcept>

namespace devkit {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t literal_marker_command = 0;

void check_fixups(const LinkedSection& section) {
  std::uint64_t end_of_previous = 0;
  for (const LinkFixup& fixup : section.fixups) {
    if (fixup.offset < end_of_previous) throw std::invalid_argument("link fixups out of order or overlapping");
    end_of_previous = std::uint64_t{fixup.offset} + fixup_width(fixup);
    if (end_of_previous > section.contents.size()) throw std::invalid_argument("link fixup past the section's end");
  }
}

// Calls `plain(begin, end)` for each run of plain data, in order, and
// `command(fixup)` between them.
template <typename Plain, typename Command>
void walk(const LinkedSection& section, Plain plain, Command command) {
  std::uint32_t at = 0;
  for (const LinkFixup& fixup : section.fixups) {
    plain(at, fixup.offset);
    command(fixup);
    at = fixup.offset + fixup_width(fixup);
  }
  plain(at, static_cast<std::uint32_t>(section.contents.size()));
}

void put_be16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

void put_be32(Bytes& out, std::uint32_t v) {
  put_be16(out, static_cast<std::uint16_t>(v >> 16));
  put_be16(out, static_cast<std::uint16_t>(v));
}

void put_command(Bytes& out, std::uint16_t marker, const LinkFixup& fixup) {
  put_be16(out, marker);
  out.push_back(fixup.command);
  switch (fixup.command) {
    case 7:
      put_be16(out, fixup.resolver_id);
      out.push_back(fixup.selector);
      break;
    case 14:
      put_be32(out, fixup.value);
      out.insert(out.end(), fixup.import_name.begin(), fixup.import_name.end());
      out.push_back(0);
      break;
    case 16:
      put_be32(out, fixup.value);
      put_be32(out, fixup.key);
      put_be32(out, fixup.dest);
      break;
    default:
      put_be32(out, fixup.value);
      break;
  }
}

// A plain pair equal to the marker would read as a command; it becomes the
// marker and command 0. The marker's bytes differ, so pairs cannot overlap.
void put_plain(Bytes& out, std::uint16_t marker, const std::uint8_t* data, std::uint32_t length) {
  const auto high = static_cast<std::uint8_t>(marker >> 8);
  const auto low = static_cast<std::uint8_t>(marker);
  for (std::uint32_t i = 0; i < length; ++i) {
    out.push_back(data[i]);
    if (data[i] == high && i + 1 < length && data[i + 1] == low) {
      out.push_back(low);
      out.push_back(literal_marker_command);
      ++i;
    }
  }
}

}  // namespace

std::uint32_t fixup_width(const LinkFixup& fixup) { return fixup.command == 16 ? 0 : 4; }

std::uint16_t choose_marker(const LinkedSection& section) {
  check_fixups(section);
  std::vector<std::uint32_t> count(0x10000, 0);
  const std::uint8_t* data = section.contents.data();
  walk(
      section,
      [&](std::uint32_t begin, std::uint32_t end) {
        for (std::uint32_t i = begin; i + 1 < end; ++i) ++count[data[i] << 8 | data[i + 1]];
      },
      [](const LinkFixup&) {});
  std::uint32_t best = 0x0001;
  for (std::uint32_t pair = 0; pair < count.size(); ++pair) {
    if ((pair >> 8) != (pair & 0xFF) && count[pair] < count[best]) best = pair;
  }
  return static_cast<std::uint16_t>(best);
}

Bytes write_link_stream(const LinkedSection& section, std::uint16_t marker) {
  check_fixups(section);
  if ((marker >> 8) == (marker & 0xFF)) throw std::invalid_argument("a link-stream marker needs two different bytes");
  Bytes out;
  if (section.contents.empty()) return out;
  out.reserve(section.contents.size() + section.contents.size() / 64 + 16);
  put_be16(out, marker);
  walk(
      section,
      [&](std::uint32_t begin, std::uint32_t end) {
        put_plain(out, marker, section.contents.data() + begin, end - begin);
      },
      [&](const LinkFixup& fixup) { put_command(out, marker, fixup); });
  return out;
}

Bytes write_link_stream(const LinkedSection& section) { return write_link_stream(section, choose_marker(section)); }

}  // namespace devkit
