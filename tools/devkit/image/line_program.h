#pragma once
// The DWARF line programs of a linked ELF file (read with libdw): every row
// of every compilation unit, with its address as linked.

#include <cstdint>
#include <string>
#include <vector>

namespace devkit {

struct LineProgramRow {
  std::uint32_t address = 0;
  std::uint32_t file = 0;  // index into LinePrograms::files, counted from 1
  std::uint32_t line = 0;  // 0: no source line (the compiler's own code)
  bool end_of_sequence = false;
};

struct LinePrograms {
  std::vector<std::string> files;  // each path once
  std::vector<LineProgramRow> rows;  // in the order of the programs
};

// Refused for a file without DWARF or whose DWARF cannot be read.
LinePrograms read_line_programs(const std::string& elf_file);

}  // namespace devkit
