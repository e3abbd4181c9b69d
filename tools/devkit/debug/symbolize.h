#pragma once
// What `devkit symbolize` says of one device address: the area and offset,
// the symbol holding it and the source line, from a symbol file's table.

#include <cstdint>
#include <optional>
#include <string>

#include "symbol_file.h"

namespace devkit {

// The bases a runner published; an address in absolute form needs the base
// of the area it lies in.
struct KnownBases {
  std::optional<std::uint32_t> code;
  std::optional<std::uint32_t> data;
  std::optional<std::uint32_t> nvol;
};

// For "code+0x1a2b" (data+..., nvol+...) or, with bases, "0x10001a2b":
// "code+0x1a2b device_main+0x1b at src/fw.c:42", or as much of it as the table
// knows ("??" for nothing). An absolute address is shown in both forms.
// Throws std::invalid_argument for text that is no address.
std::string symbolize(const SymbolTable& table, const std::string& address, const KnownBases& bases);

}  // namespace devkit
