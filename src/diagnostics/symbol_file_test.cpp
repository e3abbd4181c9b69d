/*
 * Tests the reading of a symbol file, an ELF file whose table section holds plain text:
 * parse_symbol_file takes that text out and parse_symbol_table turns it into sections, symbols,
 * files and line rows. The shared starting point is sample_table; the malformed cases damage it or
 * its ELF wrapping and expect no table at all, not a partial one. Other tests put files into the
 * temporary folder for read_symbol_file and load_symbol_file, and the last one looks up source
 * places in the parsed table.
 */
#include "symbol_file.h"
#include "symbol_file_fixture.h"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

namespace {

const std::string sample_table =
    "devrunner-symbols 1\n"
    "image 000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f\n"
    "section code 0x8 0x60 .text\n"
    "section data 0x0 0x10 .data\n"
    "function code 0x8 0x20 device_main\n"
    "function code 0x28 0x10 helper\n"
    "function code 0x60 0x0 asm_entry\n"
    "object data 0x4 0x4 counter\n"
    "file 1 /src/fw.c\n"
    "file 2 /src/a folder/helper.c\n"
    "line code 0x8 1 10\n"
    "line code 0x10 1 12\n"
    "line code 0x28 2 3\n"
    "line code 0x38 2 0\n"
    "line code 0x60 1 40\n";

// Section header i of symbol_elf_file(sample_table), field at `field`.
std::size_t section_field(std::size_t i, std::size_t field) {
  // A section header of a 32-bit ELF file has 40 bytes, with the name at 0, the type at 4, the
  // file offset at 16 and the size at 20. So section_field(1, 16) is 56 bytes after the start of
  // the headers: the file offset of the table section.
  return symbol_elf_headers(sample_table) + 40 * i + field;
}

TEST(SymbolFile, ReadsTheTableFromItsElfSection) {
  const std::optional<SymbolTable> table = parse_symbol_file(symbol_elf_file(sample_table));
  ASSERT_TRUE(table);
  EXPECT_EQ(table->image_digest[0], 0x00);
  EXPECT_EQ(table->image_digest[31], 0x1F);
  ASSERT_EQ(table->sections.size(), 2u);
  EXPECT_EQ(table->sections[1], (SymbolSection{DeviceArea::data, 0, 0x10, ".data"}));
  ASSERT_EQ(table->symbols.size(), 4u);
  EXPECT_EQ(table->symbols[3], (DeviceSymbol{SymbolKind::object, DeviceArea::data, 4, 4, "counter"}));
  EXPECT_EQ(table->files, (std::vector<std::string>{"/src/fw.c", "/src/a folder/helper.c"}));
  ASSERT_EQ(table->lines.size(), 5u);
  EXPECT_EQ(table->lines[3], (LineRow{DeviceArea::code, 0x38, 2, 0}));
  // Writing the table out again covers the fields not compared one by one above.
  EXPECT_EQ(format_symbol_table(*table), sample_table);

  const std::filesystem::path path = std::filesystem::temp_directory_path() / "symbol_file_test.sym";
  // The temporary stream is closed at the end of this statement, so the file is complete before it
  // is read back.
  std::ofstream(path, std::ios::binary) << symbol_elf_file(sample_table);
  EXPECT_EQ(read_symbol_file(path.u16string()), table);
  std::filesystem::remove(path);
  EXPECT_FALSE(read_symbol_file(path.u16string()));
}

TEST(SymbolFile, SortsLineRowsByAreaAndOffsetKeepingTheOrderOfEqualOnes) {
  const std::optional<SymbolTable> table = parse_symbol_table(
      "devrunner-symbols 1\nimage " + std::string(64, 'a') +
      "\nfile 1 f.c\nline data 0x0 1 7\nline code 0x20 1 0\nline code 0x10 1 5\nline code 0x20 1 6\n");
  ASSERT_TRUE(table);
  EXPECT_EQ(table->lines, (std::vector<LineRow>{{DeviceArea::code, 0x10, 1, 5},
                                                {DeviceArea::code, 0x20, 1, 0},
                                                {DeviceArea::code, 0x20, 1, 6},
                                                {DeviceArea::data, 0x0, 1, 7}}));
}

TEST(SymbolFile, AMalformedTableGivesNoSymbols) {
  const auto replaced = [](const std::string& from, const std::string& to) {
    std::string text = sample_table;
    // Only the first occurrence changes. A fragment that is not found makes replace throw
    // std::out_of_range, so a case cannot quietly test the undamaged table.
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  // Some cases sit right at a limit: 0xfffffffe + 4 is 0x100000002, past 32 bits, and 4294967296
  // is one more than a 32-bit line number can hold. Dropping the last 4 characters leaves "line
  // code 0x60 1" without its number, and the first 40 characters end after 14 of the 64 digest
  // digits.
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"other magic", replaced("devrunner-symbols 1", "devrunner-symbols 2")},
      {"no image line", replaced("image 00", "#mage 00")},
      {"two image lines", replaced("section code 0x8 0x60 .text", "image " + std::string(64, '0'))},
      {"short digest", replaced("1e1f\n", "1e1\n")},
      {"uppercase digest", replaced("0a0b", "0A0B")},
      {"offset without 0x", replaced("code 0x28 0x10", "code 28 0x10")},
      {"offset of 9 digits", replaced("code 0x28 0x10", "code 0x100000028 0x10")},
      {"uppercase offset", replaced("data 0x4 0x4", "data 0x4 0xA")},
      {"extent past 4 GiB", replaced("data 0x4 0x4", "data 0xfffffffe 0x4")},
      {"unknown area", replaced("object data", "object stack")},
      {"no name", replaced(" helper\n", "\n")},
      {"two spaces", replaced("code 0x28", "code  0x28")},
      {"unknown keyword", replaced("object data", "variable data")},
      {"file index 3 after 1", replaced("file 2", "file 3")},
      {"line of file 3", replaced("line code 0x28 2 3", "line code 0x28 3 3")},
      {"line of file 0", replaced("line code 0x28 2 3", "line code 0x28 0 3")},
      {"line number too large", replaced("0x28 2 3", "0x28 2 4294967296")},
      {"line number with a sign", replaced("0x28 2 3", "0x28 2 +3")},
      {"line without a number", replaced("0x28 2 3", "0x28 2")},
      {"carriage return", replaced("fw.c\n", "fw.c\r\n")},
      {"empty line", replaced("file 1", "\nfile 1")},
      {"cut inside a line", sample_table.substr(0, sample_table.size() - 4)},
      {"cut inside the digest", sample_table.substr(0, 40)},
      {"empty", ""},
  };
  // The undamaged table must parse, or the refusals below would prove nothing.
  ASSERT_TRUE(parse_symbol_table(sample_table));
  for (const auto& c : cases) EXPECT_FALSE(parse_symbol_table(c.text)) << c.name;
}

TEST(SymbolFile, AMalformedElfFileGivesNoSymbols) {
  const std::string good = symbol_elf_file(sample_table);
  const auto changed = [&](std::function<void(std::string&)> change) {
    std::string bytes = good;
    change(bytes);
    return bytes;
  };
  // Bytes 4 and 5 give the ELF class and byte order, 18 the machine, 32 the offset of the section
  // headers, 46 their size, 48 their count and 50 the index of the names section. The large
  // offsets catch sums made in 32 bits: 0xFFFFFFF0 plus three headers of 40 bytes would wrap to
  // 0x68, which looks like a place inside the file. Section type 8 means that the section takes up
  // no bytes in the file.
  const struct {
    const char* name;
    std::string file;
  } cases[] = {
      {"not ELF", changed([](std::string& b) { b[1] = 'e'; })},
      {"64-bit", changed([](std::string& b) { b[4] = 2; })},
      {"big-endian", changed([](std::string& b) { b[5] = 2; })},
      {"x86-64", changed([](std::string& b) { put_le(b, 18, 62, 2); })},
      {"section headers past the end", changed([](std::string& b) { put_le(b, 32, static_cast<std::uint32_t>(b.size() - 40), 4); })},
      {"section headers far away", changed([](std::string& b) { put_le(b, 32, 0xFFFFFFF0, 4); })},
      {"another header size", changed([](std::string& b) { put_le(b, 46, 64, 2); })},
      {"extended section count", changed([](std::string& b) { put_le(b, 48, 0, 2); })},
      {"names section out of range", changed([](std::string& b) { put_le(b, 50, 3, 2); })},
      {"table past the end", changed([](std::string& b) { put_le(b, section_field(1, 20), 0x10000, 4); })},
      {"table offset wraps", changed([](std::string& b) { put_le(b, section_field(1, 16), 0xFFFFFFFF, 4); })},
      {"table without contents", changed([](std::string& b) { put_le(b, section_field(1, 4), 8, 4); })},
      {"table name past the names", changed([](std::string& b) { put_le(b, section_field(1, 0), 5000, 4); })},
      {"names section past the end", changed([](std::string& b) { put_le(b, section_field(2, 16), 0x7FFFFFF0, 4); })},
      {"two tables", changed([](std::string& b) { put_le(b, section_field(2, 0), 1, 4); })},
      {"no table", changed([](std::string& b) { put_le(b, section_field(1, 0), 20, 4); })},
      {"cut in the section headers", good.substr(0, good.size() - 10)},
      {"cut in the ELF header", good.substr(0, 40)},
  };
  ASSERT_TRUE(parse_symbol_file(good));
  for (const auto& c : cases) EXPECT_FALSE(parse_symbol_file(c.file)) << c.name;
}

// The runner compares the image line before it reads the table: a file for
// another image costs no table, however large or broken the rest of it is.
// Only a regular file within the bound is read at all.
TEST(SymbolFile, LoadComparesTheImageBeforeTheTableAndReadsOnlyRegularFilesWithinTheBound) {
  namespace fs = std::filesystem;
  const fs::path folder = fs::temp_directory_path() / "symbol_file_load_test";
  // Clears what an interrupted earlier run may have left.
  fs::remove_all(folder);
  // Creates the parent folder too; the inner folder is the case of a path that exists but is no
  // regular file.
  fs::create_directories(folder / "a folder.sym");
  const std::array<std::uint8_t, 32> image_a = parse_symbol_table(sample_table)->image_digest;
  std::array<std::uint8_t, 32> image_b = image_a;
  // One differing bit in the digest is enough for another image.
  image_b[0] ^= 1;
  // The added row has "zz" for an offset, so the digest can be read but the table cannot. With
  // image_b this file must give not_matching, and with image_a unreadable, which shows which check
  // comes first.
  const std::string broken = symbol_elf_file(sample_table + "line code zz 1 1\n");
  const std::string oversized = symbol_elf_file(sample_table);
  std::ofstream(folder / "broken.sym", std::ios::binary) << broken;
  std::ofstream(folder / "good.sym", std::ios::binary) << oversized;
  std::ofstream(folder / "oversized.sym", std::ios::binary) << oversized;
  fs::resize_file(folder / "oversized.sym", max_symbol_file_size + 1);  // sparse: the table stays readable
  const struct {
    const char* file;
    const std::array<std::uint8_t, 32>& image;
    SymbolsState state;
  } cases[] = {
      {"broken.sym", image_b, SymbolsState::not_matching},
      {"broken.sym", image_a, SymbolsState::unreadable},
      {"good.sym", image_b, SymbolsState::not_matching},
      {"good.sym", image_a, SymbolsState::matching},
      {"oversized.sym", image_a, SymbolsState::unreadable},
      {"a folder.sym", image_a, SymbolsState::unreadable},
      {"missing.sym", image_a, SymbolsState::absent},
  };
  for (const auto& c : cases) {
    const SymbolFileLoad load = load_symbol_file((folder / c.file).u16string(), c.image);
    EXPECT_EQ(load.state, c.state) << c.file;
    EXPECT_EQ(load.table.has_value(), c.state == SymbolsState::matching) << c.file;
  }
  fs::remove_all(folder);
}

TEST(SymbolFile, SourcePlaceNamesTheSymbolAndTheLine) {
  const SymbolTable table = *parse_symbol_table(sample_table);
  const struct {
    DeviceArea area;
    std::uint32_t offset;
    std::string symbol;
    std::uint32_t symbol_offset;
    std::string file;
    std::uint32_t line;
  } cases[] = {
      {DeviceArea::code, 0x8, "device_main", 0, "/src/fw.c", 10},
      {DeviceArea::code, 0x27, "device_main", 0x1F, "/src/fw.c", 12},
      {DeviceArea::code, 0x30, "helper", 0x8, "/src/a folder/helper.c", 3},
      {DeviceArea::code, 0x40, "", 0, "", 0},  // past helper's end, and its sequence has ended
      {DeviceArea::code, 0x70, "asm_entry", 0x10, "/src/fw.c", 40},  // no size: the nearest before
      {DeviceArea::code, 0x4, "", 0, "", 0},                         // before everything
      {DeviceArea::data, 0x6, "counter", 0x2, "", 0},                // no code row counts for data
      {DeviceArea::nvol, 0x0, "", 0, "", 0},
  };
  for (const auto& c : cases) {
    const SourcePlace place = source_place(table, c.area, c.offset);
    EXPECT_EQ(place.symbol, c.symbol) << c.offset;
    EXPECT_EQ(place.symbol_offset, c.symbol_offset) << c.offset;
    EXPECT_EQ(place.file, c.file) << c.offset;
    EXPECT_EQ(place.line, c.line) << c.offset;
  }
}

}  // namespace
