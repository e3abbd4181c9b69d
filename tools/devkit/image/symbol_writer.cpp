#include "symbol_writer.h"

#include <elf.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <optional>

#include "external_tools.h"
#include "file_bytes.h"
#include "line_program.h"
#include "refused.h"
#include "sha256.h"
#include "symbol_file.h"
#include "symbol_link.h"

namespace devkit {
namespace {

using Bytes = std::vector<std::uint8_t>;

DeviceArea device_area(Area area) {
  switch (area) {
    case Area::code:
      return DeviceArea::code;
    case Area::data:
      return DeviceArea::data;
    case Area::nvol:
      return DeviceArea::nvol;
  }
  return DeviceArea::code;
}

// The table holds one name a line.
const std::string& checked_name(const std::string& name, const std::string& label) {
  if (name.find_first_of("\r\n") != std::string::npos) {
    throw Refused(label + ": the name \"" + name + "\" holds a line break, which a symbol file cannot record");
  }
  return name;
}

void add_symbols(const ElfObject& object, const LinkedImage& linked, SymbolTable& table) {
  std::vector<std::optional<SectionPlacement>> placement(object.sections.size());
  for (const SectionPlacement& p : linked.placements) placement[p.section] = p;
  for (std::uint32_t i = 0; i < object.symbols.size(); ++i) {
    const ElfSymbol& symbol = object.symbols[i];
    if ((symbol.type != STT_FUNC && symbol.type != STT_OBJECT) || symbol.name.empty()) continue;
    DeviceSymbol placed{symbol.type == STT_FUNC ? SymbolKind::function : SymbolKind::object, DeviceArea::data, 0,
                        symbol.size, checked_name(symbol.name, object.label)};
    if (symbol.section == SHN_COMMON) {
      placed.offset = linked.common_offsets.at(i);
    } else if (symbol.section < placement.size() && placement[symbol.section] &&
               symbol.value <= object.sections[symbol.section].size) {
      placed.area = device_area(placement[symbol.section]->area);
      placed.offset = placement[symbol.section]->offset + symbol.value;
    } else {
      continue;
    }
    table.symbols.push_back(std::move(placed));
  }
}

SymbolTable placement_table(const ElfObject& object, const LinkedImage& linked, const Bytes& image) {
  SymbolTable table;
  table.image_digest = sha256(image.data(), image.size());
  for (const SectionPlacement& p : linked.placements) {
    const ElfSection& section = object.sections[p.section];
    table.sections.push_back(
        {device_area(p.area), p.offset, section.size, checked_name(section.name, object.label)});
  }
  add_symbols(object, linked, table);
  return table;
}

bool has_section(const ElfObject& object, std::string_view name) {
  return std::any_of(object.sections.begin(), object.sections.end(),
                     [&](const ElfSection& s) { return s.name == name; });
}

// The three areas one behind the other, a page apart, so that an address at
// the very end of one (where a line sequence ends) is not the next one's start.
struct AreasApart {
  AreaBases bases;
  std::uint32_t sizes[3] = {};
};

AreasApart areas_apart(const LinkedImage& linked, const std::string& label) {
  AreasApart apart;
  const LinkedSection* areas[3] = {&linked.code, &linked.data, &linked.nvol};
  std::uint32_t* bases[3] = {&apart.bases.code, &apart.bases.data, &apart.bases.nvol};
  std::uint64_t next = 0;
  for (int i = 0; i < 3; ++i) {
    *bases[i] = static_cast<std::uint32_t>(next);
    apart.sizes[i] = static_cast<std::uint32_t>(areas[i]->contents.size());
    next = (next + apart.sizes[i] + 0x1000) / 0x1000 * 0x1000;
    if (next > 0xFFFFFFFF) throw Refused(label + ": the areas are too large to place their line table in 4 GiB");
  }
  return apart;
}

std::optional<LineRow> area_row(const AreasApart& apart, const LineProgramRow& row) {
  const AreaBases& b = apart.bases;
  const std::uint32_t bases[3] = {b.code, b.data, b.nvol};
  const DeviceArea areas[3] = {DeviceArea::code, DeviceArea::data, DeviceArea::nvol};
  for (int i = 0; i < 3; ++i) {
    if (row.address >= bases[i] && row.address - bases[i] <= apart.sizes[i]) {
      return LineRow{areas[i], row.address - bases[i], row.file, row.line};
    }
  }
  return std::nullopt;
}

// The rows by area and offset, a sequence at a time: one that ends where the
// next begins comes first, so that its end row does not hide the other's start.
void add_line_rows(const LinePrograms& programs, const AreasApart& apart, SymbolTable& table,
                   const std::string& label) {
  for (const std::string& file : programs.files) table.files.push_back(checked_name(file, label));
  std::vector<std::vector<LineRow>> sequences(1);
  for (const LineProgramRow& row : programs.rows) {
    if (const std::optional<LineRow> placed = area_row(apart, row)) sequences.back().push_back(*placed);
    if (row.end_of_sequence) sequences.emplace_back();
  }
  std::erase_if(sequences, [](const std::vector<LineRow>& s) { return s.empty(); });
  std::stable_sort(sequences.begin(), sequences.end(), [](const auto& a, const auto& b) {
    const LineRow &x = a.front(), &y = b.front();
    if (x.area != y.area) return x.area < y.area;
    return x.offset != y.offset ? x.offset < y.offset : a.back().offset < b.back().offset;
  });
  for (const std::vector<LineRow>& sequence : sequences) {
    table.lines.insert(table.lines.end(), sequence.begin(), sequence.end());
  }
}

template <typename T>
T read_struct(const Bytes& bytes, std::size_t at) {
  T value;
  std::memcpy(&value, bytes.data() + at, sizeof value);
  return value;
}

template <typename T>
void write_struct(Bytes& bytes, std::size_t at, const T& value) {
  std::memcpy(bytes.data() + at, &value, sizeof value);
}

void pad_to_4(Bytes& bytes) { bytes.resize((bytes.size() + 3) / 4 * 4, 0); }

// The ELF32 file `elf` with one more section, not allocated: the section, a
// copy of the section-name table with its name added, and the section headers
// go behind everything there is; the old headers and names stay where they
// were, unused.
Bytes with_section(const Bytes& elf, std::string_view name, std::string_view contents, const std::string& label) {
  const auto refuse = [&](const std::string& why) -> Refused { return Refused(label + ": " + why); };
  if (elf.size() < sizeof(Elf32_Ehdr)) throw refuse("too short for an ELF header");
  Elf32_Ehdr header = read_struct<Elf32_Ehdr>(elf, 0);
  const std::uint64_t headers_end = std::uint64_t{header.e_shoff} + std::uint64_t{header.e_shnum} * sizeof(Elf32_Shdr);
  if (header.e_shentsize != sizeof(Elf32_Shdr) || header.e_shnum == 0 || header.e_shnum >= SHN_LORESERVE - 1 ||
      header.e_shstrndx >= header.e_shnum || headers_end > elf.size()) {
    throw refuse("its section headers cannot take one more section");
  }
  std::vector<Elf32_Shdr> sections(header.e_shnum);
  std::memcpy(sections.data(), elf.data() + header.e_shoff, sections.size() * sizeof(Elf32_Shdr));
  Elf32_Shdr& names = sections[header.e_shstrndx];
  if (std::uint64_t{names.sh_offset} + names.sh_size > elf.size()) throw refuse("its section names lie outside it");

  Bytes out = elf;
  pad_to_4(out);
  Elf32_Shdr added{};
  added.sh_type = SHT_PROGBITS;
  added.sh_offset = static_cast<Elf32_Off>(out.size());
  added.sh_size = static_cast<Elf32_Word>(contents.size());
  added.sh_addralign = 1;
  out.insert(out.end(), contents.begin(), contents.end());
  added.sh_name = names.sh_size;
  const std::size_t names_at = out.size();
  out.insert(out.end(), elf.begin() + names.sh_offset, elf.begin() + names.sh_offset + names.sh_size);
  out.insert(out.end(), name.begin(), name.end());
  out.push_back(0);
  names.sh_offset = static_cast<Elf32_Off>(names_at);
  names.sh_size = static_cast<Elf32_Word>(out.size() - names_at);
  pad_to_4(out);
  sections.push_back(added);
  header.e_shoff = static_cast<Elf32_Off>(out.size());
  header.e_shnum = static_cast<Elf32_Half>(sections.size());
  if (out.size() + sections.size() * sizeof(Elf32_Shdr) > 0x7FFFFFFF) throw refuse("too large for a symbol file");
  for (const Elf32_Shdr& section : sections) {
    out.resize(out.size() + sizeof section);
    write_struct(out, out.size() - sizeof section, section);
  }
  write_struct(out, 0, header);
  return out;
}

Bytes table_section(const ElfObject& object, const SymbolTable& table) {
  return with_section(object.bytes, symbol_section_name, format_symbol_table(table), object.label);
}

// The line programs hold linked addresses: the symbol file is linked with
// the areas apart and the rows read back, the way gdb will see them.
void add_lines(const ElfObject& object, const LinkedImage& linked, SymbolTable& table) {
  const TempFolder folder;
  const std::string placed = (folder.path() / "placed.sym").string();
  const std::string linked_file = (folder.path() / "placed.elf").string();
  write_file_bytes(placed, table_section(object, table));
  const AreasApart apart = areas_apart(linked, object.label);
  link_symbol_file(placed, apart.bases, linked_file);
  add_line_rows(read_line_programs(linked_file), apart, table, object.label);
}

}  // namespace

std::string symbol_file_path(const std::string& image_path) {
  return std::filesystem::path(image_path).replace_extension(".sym").string();
}

Bytes build_symbol_file(const ElfObject& object, const LinkedImage& linked, const Bytes& image) {
  SymbolTable table = placement_table(object, linked, image);
  if (has_section(object, ".debug_info") && has_section(object, ".debug_line")) add_lines(object, linked, table);
  return table_section(object, table);
}

std::string source_line_of(const ElfObject& object, const LinkedImage& linked, Area area, std::uint32_t offset) {
  const Bytes file = build_symbol_file(object, linked, {});
  const std::optional<SymbolTable> table =
      parse_symbol_file(std::string_view(reinterpret_cast<const char*>(file.data()), file.size()));
  if (!table) return "";
  const SourcePlace place = source_place(*table, device_area(area), offset);
  if (place.line == 0) return "";
  std::string text = place.file + ":" + std::to_string(place.line);
  if (!place.symbol.empty()) text += ", in " + place.symbol;
  return text;
}

}  // namespace devkit
