#pragma once
// Writing a link stream: a section's final bytes with the commands that fill
// in what is known only at load time. The marker is the pair of two different
// bytes that occurs least often in the section's plain data (the lowest such
// pair on a tie), counted the way the runner scans: consecutive bytes within
// each run of plain data between two commands. Plain data equal to the marker
// is written as the marker followed by command 0.

#include <cstdint>
#include <string>
#include <vector>

namespace devkit {

struct LinkFixup {
  std::uint32_t offset = 0;       // area offset the command writes at (command 16: where it runs)
  std::uint8_t command = 0;       // 7, 9 to 14, or 16
  std::uint32_t value = 0;        // v of commands 9 to 14; s of command 16
  std::uint32_t key = 0;          // command 16: k (0: no key block)
  std::uint32_t dest = 0;         // command 16: d
  std::uint16_t resolver_id = 0;  // command 7
  std::uint8_t selector = 0;      // command 7
  std::string import_name;        // command 14, without its NUL
};

// A section as linked: `contents` holds every byte of the area, fixups
// included (their bytes are never written to the stream). Fixups are sorted
// by offset, a zero-width command 16 before a fixup at the same offset, and
// do not overlap.
struct LinkedSection {
  std::vector<std::uint8_t> contents;
  std::vector<LinkFixup> fixups;
};

// Bytes of the area a fixup writes: 4, or 0 for command 16.
std::uint32_t fixup_width(const LinkFixup& fixup);

std::uint16_t choose_marker(const LinkedSection& section);

// The stream, or nothing for an empty section. Throws std::invalid_argument
// when the fixups break the order above or reach past the contents.
std::vector<std::uint8_t> write_link_stream(const LinkedSection& section, std::uint16_t marker);
std::vector<std::uint8_t> write_link_stream(const LinkedSection& section);

}  // namespace devkit
