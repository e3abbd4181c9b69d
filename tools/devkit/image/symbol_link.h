#pragma once
// A symbol file made ready for gdb once a runner has placed the firmware:
// ld links the symbol file's object with each section at its area's base
// plus the offset that the table records, so that every function, every
// global (COMMON ones included) and the DWARF (lines, variables, frames)
// carry the addresses of the running device.
//
//   gdb: add-symbol-file OUTPUT   (or symbol-file OUTPUT)

#include <cstdint>
#include <string>

namespace devkit {

struct AreaBases {
  std::uint32_t code = 0;
  std::uint32_t data = 0;
  std::uint32_t nvol = 0;
};

// Writes `output`, an ELF32 i386 executable; imports and resolver values
// stay unresolved (address 0). Refused when the symbol file is not one, or
// when ld cannot link it at these bases (areas that overlap, say).
void link_symbol_file(const std::string& symbol_file, const AreaBases& bases, const std::string& output);

}  // namespace devkit
