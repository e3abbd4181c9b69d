#pragma once
// The symbol file that `devkit image` writes beside the image (the format is
// in src/diagnostics/symbol_file.h): the object the image was made from, as
// it is, DWARF included, plus a `.devrunner.symbols` section whose table
// records where link_firmware put each section and symbol, the image's
// SHA-256 and, when the object was compiled with -g, every line-table row as
// area + offset. Keeping the relocatable object lets symbol_link.h place it
// at whatever bases a runner chose.

#include <cstdint>
#include <string>
#include <vector>

#include "elf_object.h"
#include "firmware_image.h"

namespace devkit {

// NAME.sym beside NAME.img; NAME.sym beside an image named NAME.
std::string symbol_file_path(const std::string& image_path);

std::vector<std::uint8_t> build_symbol_file(const ElfObject& object, const LinkedImage& linked,
                                            const std::vector<std::uint8_t>& image);

// Where the object's source puts `offset` of `area`, its sections placed as
// `linked` places them: "FILE:LINE, in FUNCTION"; empty where the object's
// DWARF (an object compiled without -g has none) says nothing there.
std::string source_line_of(const ElfObject& object, const LinkedImage& linked, Area area, std::uint32_t offset);

}  // namespace devkit
