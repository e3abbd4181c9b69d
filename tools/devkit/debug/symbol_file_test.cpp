// devkit's side of symbol files: what `devkit image` writes beside the image,
// the link for gdb at a runner's bases, and `devkit symbolize`.

#include <dwarf.h>
#include <elfutils/libdw.h>
#include <fcntl.h>
#include <gelf.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>

#include "elf_object.h"
#include "file_bytes.h"
#include "firmware_image.h"
#include "image_test_support.h"
#include "line_program.h"
#include "platform.h"
#include "refused.h"
#include "sha256.h"
#include "symbol_file.h"
#include "symbol_link.h"
#include "symbol_writer.h"
#include "symbolize.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// firmware.c and helper.c compiled with -g (helper_calls is COMMON), and
// absolute.S without.
const std::vector<std::string>& debug_objects() {
  // Built on the first call and then shared, so the returned reference stays valid for the whole
  // test run.
  static const std::vector<std::string> objects = {testdata("debug_firmware.o"), testdata("debug_helper.o"),
                                                   testdata("absolute.o")};
  return objects;
}

// The result points into `table`, which must outlive it. The first symbol of that name wins. Null
// means that there is none, so tests assert on the pointer before they read through it.
const DeviceSymbol* find_symbol(const SymbolTable& table, const std::string& name) {
  for (const DeviceSymbol& s : table.symbols) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

// The 1-based line of the source file that begins with `text`.
std::uint32_t source_line(const std::string& file, const std::string& text) {
  // A file that cannot be opened yields no lines, so it gives 0 just as a text that no line begins
  // with does.
  std::ifstream in(file);
  std::string line;
  for (std::uint32_t number = 1; std::getline(in, line); ++number) {
    if (line.starts_with(text)) return number;
  }
  return 0;
}

struct Written {
  Bytes image;
  SymbolTable table;
};

// Goes through the files on disk, so the tests see what a later devkit command would read. It
// throws where a test would use ASSERT, because GoogleTest's fatal assertions work only in
// functions that return void.
Written write_image(const Folder& folder, const std::vector<std::string>& objects) {
  const std::string image = folder / "fw.img";
  devkit::write_firmware_image(objects, image, firmware_options());
  const std::optional<SymbolTable> table = read_symbol_file(platform::from_utf8(folder / "fw.sym"));
  if (!table) throw std::runtime_error("no readable fw.sym beside fw.img");
  return {devkit::read_file_bytes(image), *table};
}

TEST(SymbolFile, ImageWritesTheLayoutItChoseBesideIt) {
  const Folder folder;
  const Written written = write_image(folder, debug_objects());
  const SymbolTable& table = written.table;
  // The digest covers the whole image file, byte for byte as it was read back.
  EXPECT_EQ(table.image_digest, sha256(written.image.data(), written.image.size()));

  // The same object linked again gives the places the image uses.
  const devkit::ElfObject object = devkit::load_elf_objects(debug_objects());
  // This relies on the link being repeatable: the same objects in the same order with the same
  // options have to give the same placements.
  const devkit::LinkedImage linked = devkit::link_firmware(object, firmware_options());
  std::uint32_t entry = 0;
  // The fixup at `entry_cell` holds the code offset of the firmware's entry function, so the
  // expected place of device_main comes from the linker's result and not from the table under
  // test.
  for (const devkit::LinkFixup& f : linked.code.fixups) entry = f.offset == devkit::entry_cell ? f.value : entry;
  const DeviceSymbol* main = find_symbol(table, "device_main");
  ASSERT_NE(main, nullptr);
  // The size is copied from the table's own symbol, so this comparison checks kind, area, offset
  // and name; the next line only asks that the size is not zero.
  EXPECT_EQ(*main, (DeviceSymbol{SymbolKind::function, DeviceArea::code, entry, main->size, "device_main"}));
  EXPECT_GT(main->size, 0u);
  ASSERT_NE(find_symbol(table, "device_main.cold"), nullptr) << "local functions too";
  std::uint32_t common = 0;
  // A COMMON symbol has no section in its object file, and the linker chooses its place.
  // `common_offsets` maps the symbol's index in the merged object to that offset, so the name is
  // looked up through the index.
  for (const auto& [index, offset] : linked.common_offsets) common = object.symbols[index].name == "helper_calls" ? offset : common;
  const DeviceSymbol* helper_calls = find_symbol(table, "helper_calls");
  ASSERT_NE(helper_calls, nullptr);
  EXPECT_EQ(*helper_calls, (DeviceSymbol{SymbolKind::object, DeviceArea::data, common, 4, "helper_calls"}));
  const DeviceSymbol* nvol_counter = find_symbol(table, "nvol_counter");
  ASSERT_NE(nvol_counter, nullptr);
  EXPECT_EQ(nvol_counter->area, DeviceArea::nvol);
  ASSERT_FALSE(table.sections.empty());
  EXPECT_EQ(table.sections[0], (SymbolSection{DeviceArea::code, linked.placements[0].offset,
                                              object.sections[linked.placements[0].section].size, ".text"}));

  // The line rows: device_main's first instruction is its opening line.
  const SourcePlace place = source_place(table, DeviceArea::code, main->offset);
  EXPECT_EQ(place.symbol, "device_main");
  EXPECT_TRUE(place.file.ends_with("/testdata/firmware.c")) << place.file;
  EXPECT_EQ(place.line, source_line(place.file, "void STDCALL device_main("));
  // Rows are ordered by area first and by offset within it. Rows at the same place may stand in
  // either order.
  EXPECT_TRUE(std::is_sorted(table.lines.begin(), table.lines.end(), [](const LineRow& a, const LineRow& b) {
    return a.area != b.area ? a.area < b.area : a.offset < b.offset;
  }));
  const auto ends = std::count_if(table.lines.begin(), table.lines.end(), [](const LineRow& r) { return r.line == 0; });
  EXPECT_GE(ends, 2) << "a sequence per code section at least (.text and .text.unlikely)";
}

TEST(SymbolFile, WithoutDebugInformationTheTableHasNoLines) {
  const Folder folder;
  // The names come from the objects' symbol tables, which are there without -g too; only files and
  // lines need debug information.
  const Written written = write_image(folder, {testdata("firmware.o"), testdata("helper.o"), testdata("absolute.o")});
  EXPECT_NE(find_symbol(written.table, "device_main"), nullptr);
  EXPECT_NE(find_symbol(written.table, "counter"), nullptr);
  EXPECT_TRUE(written.table.files.empty());
  EXPECT_TRUE(written.table.lines.empty());
}

TEST(SymbolFile, NamesTheSymbolFileAfterTheImage) {
  EXPECT_EQ(devkit::symbol_file_path("out/fw.img"), "out/fw.sym");
  EXPECT_EQ(devkit::symbol_file_path("out/fw"), "out/fw.sym");
  // Only the last extension of the file name is replaced; dots in the folder or earlier in the
  // name stay.
  EXPECT_EQ(devkit::symbol_file_path("out.d/fw.v2.img"), "out.d/fw.v2.sym");

  const Folder folder;
  // An image called fw.sym would have its own path as its symbol file's path. The refusal must
  // come before anything is written, which the empty folder shows.
  EXPECT_THROW(devkit::write_firmware_image(debug_objects(), folder / "fw.sym", firmware_options()), devkit::Refused);
  EXPECT_TRUE(std::filesystem::is_empty(folder.path));
}

// ---- The link for gdb --------------------------------------------------------

// Every named symbol of a linked ELF file and its address.
std::map<std::string, std::uint32_t> symbol_addresses(const std::string& path) {
  std::map<std::string, std::uint32_t> addresses;
  const int fd = open(path.c_str(), O_RDONLY);
  // libelf requires this call before elf_begin, which fails without it.
  elf_version(EV_CURRENT);
  Elf* elf = elf_begin(fd, ELF_C_READ, nullptr);
  for (Elf_Scn* scn = elf_nextscn(elf, nullptr); scn != nullptr; scn = elf_nextscn(elf, scn)) {
    GElf_Shdr header;
    gelf_getshdr(scn, &header);
    if (header.sh_type != SHT_SYMTAB) continue;
    Elf_Data* data = elf_getdata(scn, nullptr);
    // A symbol table is an array of fixed-size entries, so its size divided by the entry size is
    // their count.
    for (std::size_t i = 0; i < header.sh_size / header.sh_entsize; ++i) {
      GElf_Sym sym;
      gelf_getsym(data, static_cast<int>(i), &sym);
      // For a symbol table, sh_link is the index of the section that holds its names.
      const char* name = elf_strptr(elf, header.sh_link, sym.st_name);
      // If a name occurs more than once, the last entry's address stays in the map.
      if (name != nullptr && *name != '\0') addresses[name] = static_cast<std::uint32_t>(sym.st_value);
    }
  }
  elf_end(elf);
  close(fd);
  return addresses;
}

// The DW_OP_addr of each global variable's DWARF location, by name: what gdb
// shows for `print &counter`.
std::map<std::string, std::uint32_t> variable_addresses(const std::string& path) {
  std::map<std::string, std::uint32_t> addresses;
  const int fd = open(path.c_str(), O_RDONLY);
  Dwarf* dwarf = dwarf_begin(fd, DWARF_C_READ);
  Dwarf_CU* unit = nullptr;
  Dwarf_Die cu;
  // Passing `unit` in and out steps through the units: null starts at the first, and a result
  // other than 0 (end or error) stops the loop. `cu` receives each unit's top entry.
  while (dwarf != nullptr && dwarf_get_units(dwarf, unit, &unit, nullptr, nullptr, &cu, nullptr) == 0) {
    Dwarf_Die die;
    // Visits only the direct children of the unit, so variables inside functions are not
    // collected.
    for (int more = dwarf_child(&cu, &die); more == 0; more = dwarf_siblingof(&die, &die)) {
      Dwarf_Attribute location;
      Dwarf_Op* ops = nullptr;
      std::size_t count = 0;
      // Takes only a location that is a single fixed address. Declarations without a location and
      // variables whose place is computed are passed over.
      if (dwarf_tag(&die) == DW_TAG_variable && dwarf_attr(&die, DW_AT_location, &location) != nullptr &&
          dwarf_getlocation(&location, &ops, &count) == 0 && count == 1 && ops[0].atom == DW_OP_addr) {
        addresses[dwarf_diename(&die)] = static_cast<std::uint32_t>(ops[0].number);
      }
    }
  }
  dwarf_end(dwarf);
  close(fd);
  return addresses;
}

TEST(SymbolLink, PutsSymbolsVariablesAndLinesAtEachAreasBase) {
  const Folder folder;
  const Written written = write_image(folder, debug_objects());
  const SymbolTable& table = written.table;
  // Bases far apart, then close together and not aligned to anything.
  const devkit::AreaBases all_bases[] = {{0x10000000, 0x20000000, 0x30000000}, {0x00401000, 0x00480013, 0x00500006}};
  for (const devkit::AreaBases& bases : all_bases) {
    const std::string output = folder / "fw.elf";
    devkit::link_symbol_file(folder / "fw.sym", bases, output);
    const auto address = [&](const std::string& name) {
      const DeviceSymbol* s = find_symbol(table, name);
      // Gives 0 for a name that the table lacks; this is below every base used here, so the
      // comparison fails instead of a null pointer being read.
      if (s == nullptr) return std::uint32_t{0};
      const std::uint32_t base = s->area == DeviceArea::code ? bases.code
                                 : s->area == DeviceArea::data ? bases.data
                                                               : bases.nvol;
      // For example, offset 0x10 in the data area at base 0x00480013 is expected at 0x00480023.
      return base + s->offset;
    };
    const std::map<std::string, std::uint32_t> symbols = symbol_addresses(output);
    const std::map<std::string, std::uint32_t> variables = variable_addresses(output);
    for (const char* name : {"device_main", "device_main.cold", "helper_add", "counter", "helper_calls", "nvol_counter", "messages"}) {
      // at() throws for a name that the linked file lacks, which fails the test too.
      EXPECT_EQ(symbols.at(name), address(name)) << name << " at code base " << bases.code;
    }
    for (const char* name : {"counter", "helper_calls", "nvol_counter", "table"}) {
      EXPECT_EQ(variables.at(name), address(name)) << name << " at data base " << bases.data;
    }
    // Every line row, moved by the code base: the table's rows are where the
    // linked line programs put them.
    std::vector<std::uint32_t> linked_rows;
    for (const devkit::LineProgramRow& row : devkit::read_line_programs(output).rows) {
      linked_rows.push_back(row.address - bases.code);
    }
    std::vector<std::uint32_t> table_rows;
    for (const LineRow& row : table.lines) table_rows.push_back(row.offset);
    // The line programs list rows in their own order and the table by area and offset, so both are
    // sorted before they are compared. Duplicates still count, as the vectors must match in
    // length.
    std::sort(linked_rows.begin(), linked_rows.end());
    std::sort(table_rows.begin(), table_rows.end());
    EXPECT_EQ(linked_rows, table_rows);
  }
}

TEST(SymbolLink, RefusesWhatIsNoSymbolFileAndBasesPast4GiB) {
  const Folder folder;
  write_image(folder, debug_objects());
  // This is a valid ELF file with debug information, yet not a symbol file that devkit wrote.
  EXPECT_THROW(devkit::link_symbol_file(testdata("debug_firmware.o"), {}, folder / "a.elf"), devkit::Refused);
  // A code base of 0xFFFFFF00 leaves only 0x100 bytes below 4 GiB, too few for the code area.
  EXPECT_THROW(devkit::link_symbol_file(folder / "fw.sym", {0xFFFFFF00, 0, 0}, folder / "b.elf"), devkit::Refused);
  EXPECT_THROW(devkit::link_symbol_file(folder / "fw.sym", {0x1000, 0x1000, 0x1000}, folder / "c.elf"), devkit::Refused)
      << "overlapping areas";
}

// ---- devkit symbolize ------------------------------------------------------------

TEST(Symbolize, SaysWhatTheTableKnowsOfEachAddress) {
  const SymbolTable table = *parse_symbol_table(
      "devrunner-symbols 1\nimage " + std::string(64, '0') +
      "\nsection code 0x8 0x40 .text\nsection data 0x0 0x20 .data\nfunction code 0x8 0x30 device_main\n"
      "object data 0x10 0x4 counter\nfile 1 src/fw.c\nline code 0x8 1 40\nline code 0x20 1 42\nline code 0x38 1 0\n");
  // The nvol base is left unknown, so absolute addresses can be matched against code and data
  // only.
  const devkit::KnownBases bases{0x10000000, 0x20000000, std::nullopt};
  const struct {
    std::string address;
    devkit::KnownBases bases;
    std::string says;
  } cases[] = {
      {"code+0x23", {}, "code+0x23 device_main+0x1b at src/fw.c:42"},
      {"code+0x3c", {}, "code+0x3c ??"},
      {"code+0x4", {}, "code+0x4 ??"},
      {"data+0x12", {}, "data+0x12 counter+0x2"},
      {"nvol+0x4", {}, "nvol+0x4 ??"},
      {"0x10000023", bases, "0x10000023 code+0x23 device_main+0x1b at src/fw.c:42"},
      {"0x20000010", bases, "0x20000010 data+0x10 counter+0x0"},
      {"0x20000020", bases, "0x20000020 lies in no area at these bases"},
  };
  for (const auto& c : cases) EXPECT_EQ(devkit::symbolize(table, c.address, c.bases), c.says);
  // In order: no 0x, an unknown area, no digits, a bad digit, more than 32 bits, no 0x again, and
  // a well-formed address that fails only because no base is given.
  for (const char* bad : {"code+23", "stack+0x4", "code+0x", "code+0x1g", "0x123456789", "12", "0x10000023"}) {
    EXPECT_THROW(devkit::symbolize(table, bad, {}), std::invalid_argument) << bad;
  }
}

}  // namespace
