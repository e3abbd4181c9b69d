#pragma once
// Symbol files: what `devkit image` writes beside a firmware image (NAME.sym
// beside NAME.img; the runner looks for device.sym beside device.bin) so that
// a crash report can name the function and the source line. The file is an
// ELF32 i386 object carrying the firmware's DWARF for gdb and a section
// `.devrunner.symbols` holding a text table that places everything by device
// area and offset, the layout devkit chose:
//
//   devrunner-symbols 1
//   image <SHA-256 of the whole image file, 64 lowercase hex digits>   always second
//   section <area> <offset> <size> <name>
//   function <area> <offset> <size> <name>
//   object <area> <offset> <size> <name>
//   file <index> <path>                     indexes 1, 2, ... in order
//   line <area> <offset> <file index> <line>  sorted by area, then offset;
//                                           line 0 ends a sequence
//
// <area> is code, data or nvol; offsets and sizes are lowercase hex with
// 0x, indexes and lines decimal; one space between fields; a name or path
// runs to the end of its line. The file comes from outside the runner: a
// file that does not follow this exactly gives no table at all.
//
// The runner reads such a file only when it is a regular file (a FIFO in its
// place would hold the runner up, a device would never end) of at most
// max_symbol_file_size bytes, and of it only the ELF headers and a table of
// at most max_symbol_table_size bytes; it compares the image line with the
// image that runs before it builds any table.
//
// Only the standard library and the platform layer, so that every flavour
// of the runner builds it.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

enum class DeviceArea { code, data, nvol };

struct SymbolSection {
  DeviceArea area = DeviceArea::code;
  std::uint32_t offset = 0;
  std::uint32_t size = 0;
  std::string name;
  bool operator==(const SymbolSection&) const = default;
};

enum class SymbolKind { function, object };

struct DeviceSymbol {
  SymbolKind kind = SymbolKind::function;
  DeviceArea area = DeviceArea::code;
  std::uint32_t offset = 0;
  std::uint32_t size = 0;  // 0 where the object did not say
  std::string name;
  bool operator==(const DeviceSymbol&) const = default;
};

struct LineRow {
  DeviceArea area = DeviceArea::code;
  std::uint32_t offset = 0;
  std::uint32_t file = 0;  // index into SymbolTable::files, counted from 1
  std::uint32_t line = 0;  // 0: the sequence ends here, no line from here on
  bool operator==(const LineRow&) const = default;
};

struct SymbolTable {
  std::array<std::uint8_t, 32> image_digest{};
  std::vector<SymbolSection> sections;
  std::vector<DeviceSymbol> symbols;  // in the order of the table
  std::vector<std::string> files;     // files[0] is file 1
  std::vector<LineRow> lines;         // by area, then offset
  bool operator==(const SymbolTable&) const = default;
};

inline constexpr std::string_view symbol_section_name = ".devrunner.symbols";
// The DWARF of a large firmware stays well below the first, a table with line
// rows for several MiB of firmware code well below the second.
inline constexpr std::uint64_t max_symbol_file_size = 256u << 20;
inline constexpr std::uint64_t max_symbol_table_size = 64u << 20;

// Nothing when the file is absent, unreadable or malformed in any way.
std::optional<SymbolTable> read_symbol_file(const std::u16string& path);

// The symbol file for one image, as the runner looks for it: a table only
// when the file is there, names that image and is well formed; a file made
// for another image is told apart before its table is read.
enum class SymbolsState { absent, matching, not_matching, unreadable };
struct SymbolFileLoad {
  SymbolsState state = SymbolsState::absent;
  std::optional<SymbolTable> table;  // matching only
};
SymbolFileLoad load_symbol_file(const std::u16string& path, const std::array<std::uint8_t, 32>& image_digest);
// The same for the file's bytes.
std::optional<SymbolTable> parse_symbol_file(std::string_view file);
// The table's text alone (the contents of `.devrunner.symbols`).
std::optional<SymbolTable> parse_symbol_table(std::string_view text);
// The text of a table; names and paths must not hold a line break.
std::string format_symbol_table(const SymbolTable& table);

const char* device_area_name(DeviceArea area);  // "code", "data", "nvol"
std::optional<DeviceArea> device_area_named(std::string_view name);

// Where an area offset lies in the source. Empty texts and zeros where
// nothing is known.
struct SourcePlace {
  std::string symbol;  // the function (or object) holding the offset
  std::uint32_t symbol_offset = 0;
  std::string file;
  std::uint32_t line = 0;
};

// The symbol is the one whose extent holds the offset, or else the nearest
// one before it when that one has no size; the line is the last row at or
// before the offset, unless that row ends its sequence.
SourcePlace source_place(const SymbolTable& table, DeviceArea area, std::uint32_t offset);
