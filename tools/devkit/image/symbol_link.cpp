#include "symbol_link.h"

#include <elf.h>

#include <cstdio>
#include <fstream>
#include <string_view>

#include "elf_object.h"
#include "external_tools.h"
#include "file_bytes.h"
#include "refused.h"
#include "symbol_file.h"

namespace devkit {
namespace {

std::uint32_t base_of(const AreaBases& bases, DeviceArea area) {
  switch (area) {
    case DeviceArea::code:
      return bases.code;
    case DeviceArea::data:
      return bases.data;
    case DeviceArea::nvol:
      return bases.nvol;
  }
  return 0;
}

std::string hex(std::uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

// ld scripts cannot escape a quote, and take *, ? and [ for wildcards even
// inside quotes: only names that compilers make are written into one.
std::string script_name(const std::string& name, const std::string& symbol_file) {
  const bool plain = !name.empty() && name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                                             "0123456789._$") == std::string::npos;
  if (!plain) throw Refused(symbol_file + ": the name " + name + " cannot be given to ld in a linker script");
  return "\"" + name + "\"";
}

// The address of `size` bytes at `offset`, which must end within 4 GiB.
std::uint32_t placed_at(const AreaBases& bases, DeviceArea area, std::uint32_t offset, std::uint32_t size,
                        const std::string& what) {
  const std::uint64_t address = std::uint64_t{base_of(bases, area)} + offset;
  if (address + size > 0x100000000) throw Refused(what + " would end beyond 4 GiB at these bases");
  return static_cast<std::uint32_t>(address);
}

std::size_t sections_named(const ElfObject& object, const std::string& name) {
  std::size_t count = 0;
  for (const ElfSection& section : object.sections) count += section.name == name ? 1 : 0;
  return count;
}

// Each placed section at its address, taking nothing but itself and keeping
// its offset exactly (SUBALIGN(1): the base need not be aligned); COMMON
// symbols, which have no section, at theirs.
std::string linker_script(const SymbolTable& table, const ElfObject& object, const AreaBases& bases,
                          const std::string& symbol_file) {
  std::string script = "SECTIONS\n{\n";
  for (const SymbolSection& s : table.sections) {
    if (sections_named(object, s.name) != 1) {
      throw Refused(symbol_file + ": section " + s.name + " of the table is not one section of the object");
    }
    const std::string name = script_name(s.name, symbol_file);
    script += "  " + name + " " + hex(placed_at(bases, s.area, s.offset, s.size, "section " + s.name)) +
              " : SUBALIGN(1) { *(" + name + ") }\n";
  }
  for (const ElfSymbol& symbol : object.symbols) {
    if (symbol.section != SHN_COMMON) continue;
    const DeviceSymbol* placed = nullptr;
    for (const DeviceSymbol& s : table.symbols) {
      if (s.kind == SymbolKind::object && s.area == DeviceArea::data && s.name == symbol.name) placed = &s;
    }
    if (placed == nullptr) throw Refused(symbol_file + ": the table does not place COMMON symbol " + symbol.name);
    script += "  " + script_name(symbol.name, symbol_file) + " = " +
              hex(placed_at(bases, placed->area, placed->offset, placed->size, "symbol " + symbol.name)) + ";\n";
  }
  return script + "}\n";
}

}  // namespace

void link_symbol_file(const std::string& symbol_file, const AreaBases& bases, const std::string& output) {
  const std::vector<std::uint8_t> bytes = read_file_bytes(symbol_file);
  const std::optional<SymbolTable> table =
      parse_symbol_file(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (!table) throw Refused(symbol_file + ": not a symbol file (no readable " + std::string(symbol_section_name) + ")");
  const ElfObject object = read_elf_object(bytes, symbol_file);
  const TempFolder folder;
  const std::filesystem::path script = folder.path() / "placed.ld";
  std::ofstream(script) << linker_script(*table, object, bases, symbol_file);
  // No entry point and no stack: only gdb reads the result.
  run_program({"ld", "-m", "elf_i386", "-T", script.string(), "--unresolved-symbols=ignore-all", "-e", "0", "-z",
               "noexecstack", "--no-warn-rwx-segments", "-o", file_argument(output), file_argument(symbol_file)},
              symbol_file + ": ld could not link the symbol file at code " + hex(bases.code) + ", data " +
                  hex(bases.data) + ", nvol " + hex(bases.nvol));
}

}  // namespace devkit
