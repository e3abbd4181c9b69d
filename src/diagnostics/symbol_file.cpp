/*
 * Extracts the text table from a section of a 32-bit ELF file, parses it strictly and answers
 * which symbol and source line an offset belongs to. Files on disk and bytes in memory both go
 * through FileView, so the ELF code checks ranges in one place. load_symbol_file reads the table's
 * head first and goes on to the rest only when the digest matches. Any malformed part makes the
 * whole parse fail, so callers never get a partial table. Parsing leaves the line rows sorted,
 * which the binary search in source_place depends on.
 */
#include "symbol_file.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>

#include "platform.h"

namespace {

constexpr std::string_view table_magic = "devrunner-symbols 1";
// The trailing space belongs to the keyword, so the digest starts right after it. The head is thus
// 19 + 1 + 6 + 64 + 1 = 91 bytes.
constexpr std::string_view image_keyword = "image ";
// The magic line and the image line: all that is read before the digest is compared.
constexpr std::size_t table_head_size = table_magic.size() + 1 + image_keyword.size() + 64 + 1;

// ---- ELF32 --------------------------------------------------------------------

constexpr std::size_t elf_header_size = 52;
constexpr std::size_t section_header_size = 40;
constexpr std::uint32_t elf_machine_386 = 3;
// Such a section takes up no bytes in the file, so its size says nothing about what can be read at
// its offset.
constexpr std::uint32_t section_type_nobits = 8;

// A file read piece by piece, so that the runner never holds more of it than
// the headers and the table; `read` is only asked for ranges inside `size`.
struct FileView {
  std::uint64_t size = 0;
  std::function<bool(std::uint64_t offset, std::size_t length, std::string& out)> read;

  // The length is compared with what remains after the offset, because offset + length could
  // overflow. With size 100 and offset 90, a length of 10 passes and 11 gives nullopt. A failed
  // read gives nullopt too.
  std::optional<std::string> bytes(std::uint64_t offset, std::uint64_t length) const {
    if (offset > size || length > size - offset) return std::nullopt;
    std::string out;
    if (!read(offset, static_cast<std::size_t>(length), out)) return std::nullopt;
    return out;
  }
};

// Goes from the highest byte down, shifting as it goes: bytes 34 12 give 0x12, then 0x1234. The
// cast stops a negative char from filling the upper bits. The caller must make sure that at +
// width stays inside `bytes`.
std::uint32_t le(std::string_view bytes, std::size_t at, int width) {
  std::uint32_t value = 0;
  for (int i = width - 1; i >= 0; --i) value = value << 8 | static_cast<std::uint8_t>(bytes[at + i]);
  return value;
}

// `name` is an offset into the section-name table, not an index, and `offset` counts from the
// start of the file.
struct SectionHeader {
  std::uint32_t name = 0;
  std::uint32_t type = 0;
  std::uint32_t offset = 0;
  std::uint32_t size = 0;
};

// Takes four fields of the 40-byte record and checks no bounds, so `index` must be below the count
// that `headers` was read for.
SectionHeader section_header(std::string_view headers, std::size_t index) {
  const std::size_t at = index * section_header_size;
  return {le(headers, at, 4), le(headers, at + 4, 4), le(headers, at + 16, 4), le(headers, at + 20, 4)};
}

// Whether the name at `name_offset` of the section-name table is `wanted`.
bool has_name(const FileView& file, const SectionHeader& names, std::uint32_t name_offset, std::string_view wanted) {
  if (name_offset >= names.size) return false;
  // One byte more than the name is read, so that the terminating zero is compared as well and a
  // longer name with the same beginning does not match. The minimum keeps the read inside the name
  // table; a name cut off there compares unequal.
  const std::uint64_t length = std::min<std::uint64_t>(wanted.size() + 1, names.size - name_offset);
  const std::optional<std::string> name = file.bytes(std::uint64_t{names.offset} + name_offset, length);
  return name && *name == std::string(wanted) + '\0';
}

// Where the one section named `.devrunner.symbols` lies in the file.
std::optional<SectionHeader> find_symbols_section(const FileView& file) {
  const std::optional<std::string> header = file.bytes(0, elf_header_size);
  if (!header || header->substr(0, 4) != "\x7F" "ELF" || (*header)[4] != 1 /* 32-bit */ ||
      (*header)[5] != 1 /* little-endian */ || le(*header, 18, 2) != elf_machine_386) {
    return std::nullopt;
  }
  const std::uint32_t headers_offset = le(*header, 32, 4);
  const std::uint32_t entry_size = le(*header, 46, 2);
  const std::uint32_t count = le(*header, 48, 2);  // 0 when extended numbering is used
  const std::uint32_t names_index = le(*header, 50, 2);
  // Both later uses depend on this: section_header steps by a fixed 40 bytes, and names_index
  // picks a record from the block read below.
  if (entry_size != section_header_size || count == 0 || names_index >= count) return std::nullopt;
  // The count is a 16-bit field, so this block is at most 65535 * 40 bytes, about 2.6 MB, whatever
  // the file claims.
  const std::optional<std::string> headers = file.bytes(headers_offset, std::uint64_t{count} * section_header_size);
  if (!headers) return std::nullopt;
  const SectionHeader names = section_header(*headers, names_index);
  std::optional<SectionHeader> found;
  // Index 0 is ELF's reserved null section.
  for (std::uint32_t i = 1; i < count; ++i) {
    const SectionHeader section = section_header(*headers, i);
    if (!has_name(file, names, section.name, symbol_section_name)) continue;
    // Two sections with the name leave no way to tell which one counts, so the file is refused.
    if (found) return std::nullopt;
    found = section;
  }
  // The size is bounded before anyone allocates for the contents. Whether the section lies inside
  // the file is left to FileView::bytes when it is read.
  if (!found || found->type == section_type_nobits || found->size > max_symbol_table_size) return std::nullopt;
  return found;
}

std::optional<std::string> symbols_section(const FileView& file) {
  const std::optional<SectionHeader> section = find_symbols_section(file);
  if (!section) return std::nullopt;
  return file.bytes(section->offset, section->size);
}

// ---- Table text -----------------------------------------------------------------

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// 0x and 1 to 8 lowercase hex digits.
std::optional<std::uint32_t> hex_number(std::string_view text) {
  // At most 10 characters means at most 8 digits, so the shifts below cannot push bits out of 32.
  if (!text.starts_with("0x") || text.size() < 3 || text.size() > 10) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : text.substr(2)) {
    if (!is_lower_hex(c)) return std::nullopt;
    value = value << 4 | static_cast<std::uint32_t>(is_digit(c) ? c - '0' : c - 'a' + 10);
  }
  return value;
}

// Ten digits always fit in 64 bits, so the 32-bit limit can be tested once at the end: 4294967295
// passes, 4294967296 does not. Leading zeros are accepted.
std::optional<std::uint32_t> decimal_number(std::string_view text) {
  if (text.empty() || text.size() > 10) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (!is_digit(c)) return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (value > 0xFFFFFFFF) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

// The fields of one line after its keyword, taken from the front.
struct Fields {
  std::string_view rest;

  // Returns only a field that a space follows; without one it clears `rest` and returns nothing,
  // so a line that is too short fails in the caller. Two spaces in a row give an empty word, which
  // the number and area readers refuse. From "code 0x10 0x4 main", three calls leave "main" in
  // `rest`.
  std::string_view word() {
    const std::size_t space = rest.find(' ');
    if (space == std::string_view::npos) {
      rest = {};
      return {};
    }
    const std::string_view w = rest.substr(0, space);
    rest.remove_prefix(space + 1);
    return w;
  }
};

struct Placement {
  DeviceArea area = DeviceArea::code;
  std::uint32_t offset = 0;
  std::uint32_t size = 0;
};

// <area> <offset> <size>, whose extent stays inside 32 bits.
std::optional<Placement> placement(Fields& fields) {
  // Each word is taken in its own statement, because the calls consume the line and their order
  // must be fixed.
  const std::optional<DeviceArea> area = device_area_named(fields.word());
  const std::optional<std::uint32_t> offset = hex_number(fields.word());
  const std::optional<std::uint32_t> size = hex_number(fields.word());
  // The sum is made in 64 bits and may reach 0x100000000 exactly: offset 0xfffffff0 with size 0x10
  // is accepted, with size 0x11 it is not.
  if (!area || !offset || !size || std::uint64_t{*offset} + *size > 0x100000000) return std::nullopt;
  return Placement{*area, *offset, *size};
}

std::optional<std::array<std::uint8_t, 32>> digest(std::string_view text) {
  std::array<std::uint8_t, 32> bytes{};
  if (text.size() != 2 * bytes.size()) return std::nullopt;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Going through hex_number keeps the digest to lowercase digits, so each digest has just one
    // accepted spelling.
    const std::optional<std::uint32_t> byte = hex_number("0x" + std::string(text.substr(2 * i, 2)));
    if (!byte) return std::nullopt;
    bytes[i] = static_cast<std::uint8_t>(*byte);
  }
  return bytes;
}

// The image digest that the head of a table names: the magic line, then
// the image line.
std::optional<std::array<std::uint8_t, 32>> head_digest(std::string_view head) {
  // The length is tested first, which makes the index after the magic valid for a short or empty
  // head.
  if (head.size() != table_head_size || !head.starts_with(table_magic) || head[table_magic.size()] != '\n' ||
      !head.ends_with('\n')) {
    return std::nullopt;
  }
  // The 2 stands for the line breaks after the magic and at the end, leaving 91 - 19 - 2 = 70
  // characters: the keyword and 64 digits.
  const std::string_view image_line = head.substr(table_magic.size() + 1, head.size() - table_magic.size() - 2);
  if (!image_line.starts_with(image_keyword)) return std::nullopt;
  return digest(image_line.substr(image_keyword.size()));
}

// One line after the head; false when it is not one of the table's forms.
bool parse_line(std::string_view line, SymbolTable& table) {
  Fields fields{line};
  const std::string_view keyword = fields.word();
  if (keyword == "section" || keyword == "function" || keyword == "object") {
    const std::optional<Placement> at = placement(fields);
    if (!at || fields.rest.empty()) return false;
    // The rest of the line is taken whole, so a name may hold spaces, as demangled C++ names do.
    const std::string name(fields.rest);
    if (keyword == "section") {
      table.sections.push_back({at->area, at->offset, at->size, name});
    } else {
      const SymbolKind kind = keyword == "function" ? SymbolKind::function : SymbolKind::object;
      table.symbols.push_back({kind, at->area, at->offset, at->size, name});
    }
    return true;
  }
  if (keyword == "file") {
    const std::optional<std::uint32_t> index = decimal_number(fields.word());
    // The index must be the next position in `files`: after two files only 3 is accepted. Gaps,
    // repeats and reordering are refused, and an index can be used directly as a position plus
    // one.
    if (!index || *index != table.files.size() + 1 || fields.rest.empty()) return false;
    table.files.emplace_back(fields.rest);
    return true;
  }
  if (keyword == "line") {
    const std::optional<DeviceArea> area = device_area_named(fields.word());
    const std::optional<std::uint32_t> offset = hex_number(fields.word());
    const std::optional<std::uint32_t> file = decimal_number(fields.word());
    // The last field is `rest` rather than a word, so anything that trails the number makes it
    // invalid.
    const std::optional<std::uint32_t> number = decimal_number(fields.rest);
    if (!area || !offset || !file || !number || *file == 0 || *file > table.files.size()) return false;
    table.lines.push_back({*area, *offset, *file, *number});
    return true;
  }
  return false;
}

// Areas compare in the order of the enum. File and line are ignored, so rows at the same place are
// equivalent and source_place can search with zeros in those fields.
bool row_before(const LineRow& a, const LineRow& b) {
  return a.area != b.area ? a.area < b.area : a.offset < b.offset;
}

std::string hex(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%x", static_cast<unsigned>(value));
  return text;
}

std::string placed(const char* keyword, DeviceArea area, std::uint32_t offset, std::uint32_t size,
                   const std::string& name) {
  return std::string(keyword) + " " + device_area_name(area) + " " + hex(offset) + " " + hex(size) + " " + name + "\n";
}

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using FileHandle = std::unique_ptr<std::FILE, FileCloser>;

// Only a regular file within the bound is opened: a FIFO would wait for a
// writer, a device would never end.
FileHandle open_symbol_file(const std::u16string& path, std::uint64_t& size) {
  const platform::FileInfo info = platform::stat_path(path);
  if (!info.regular || info.size < 0 || static_cast<std::uint64_t>(info.size) > max_symbol_file_size) return nullptr;
  // Every later read is bounded by this size, taken before the file is opened. If the file shrinks
  // afterwards, fread comes up short and the read fails.
  size = static_cast<std::uint64_t>(info.size);
  return FileHandle(platform::open_regular_file(path));
}

// The view borrows `file`, so the caller's FileHandle must outlive it. Offsets stay within
// max_symbol_file_size, 256 MiB, and so fit a 32-bit long.
FileView view_of(std::FILE* file, std::uint64_t size) {
  FileView view;
  view.size = size;
  view.read = [file](std::uint64_t offset, std::size_t length, std::string& out) {
    out.resize(length);
    return std::fseek(file, static_cast<long>(offset), SEEK_SET) == 0 && std::fread(out.data(), 1, length, file) == length;
  };
  return view;
}

}  // namespace

const char* device_area_name(DeviceArea area) {
  switch (area) {
    case DeviceArea::code:
      return "code";
    case DeviceArea::data:
      return "data";
    case DeviceArea::nvol:
      return "nvol";
  }
  return "?";
}

// Compares against device_area_name, so the two directions cannot disagree on spelling. A new area
// must also be added to the list here, or its name will not be recognised.
std::optional<DeviceArea> device_area_named(std::string_view name) {
  for (const DeviceArea area : {DeviceArea::code, DeviceArea::data, DeviceArea::nvol}) {
    if (name == device_area_name(area)) return area;
  }
  return std::nullopt;
}

std::optional<SymbolTable> parse_symbol_table(std::string_view text) {
  // The explicit length 2 keeps the zero byte in the searched set; a plain literal would end
  // before it. The final line break guarantees that the loop below finds an end for every line.
  if (text.size() > max_symbol_table_size || text.find_first_of(std::string_view("\r\0", 2)) != std::string_view::npos ||
      !text.ends_with('\n')) {
    return std::nullopt;
  }
  // substr shortens itself for a small text, and head_digest then refuses it by its length.
  const std::optional<std::array<std::uint8_t, 32>> image = head_digest(text.substr(0, table_head_size));
  if (!image) return std::nullopt;
  SymbolTable table;
  table.image_digest = *image;
  std::size_t begin = table_head_size;
  while (begin < text.size()) {
    const std::size_t end = text.find('\n', begin);
    // An empty line has no keyword, so it makes the whole table fail as well.
    if (!parse_line(text.substr(begin, end - begin), table)) return std::nullopt;
    begin = end + 1;
  }
  // The order in the text is not checked but established here. Being stable, the sort keeps rows
  // at the same offset in text order, and source_place then uses the last of them.
  std::stable_sort(table.lines.begin(), table.lines.end(), row_before);
  return table;
}

std::optional<SymbolTable> parse_symbol_file(std::string_view file) {
  FileView view;
  view.size = file.size();
  // Captures only a view of the caller's bytes, which is enough because the FileView does not
  // outlive this call. FileView::bytes has already checked the range, so substr cannot throw.
  view.read = [file](std::uint64_t offset, std::size_t length, std::string& out) {
    out.assign(file.substr(static_cast<std::size_t>(offset), length));
    return true;
  };
  const std::optional<std::string> text = symbols_section(view);
  if (!text) return std::nullopt;
  return parse_symbol_table(*text);
}

// Takes a table for any image; a caller that needs a particular one has to compare image_digest,
// or use load_symbol_file.
std::optional<SymbolTable> read_symbol_file(const std::u16string& path) {
  std::uint64_t size = 0;
  const FileHandle file = open_symbol_file(path, size);
  if (!file) return std::nullopt;
  const std::optional<std::string> text = symbols_section(view_of(file.get(), size));
  if (!text) return std::nullopt;
  return parse_symbol_table(*text);
}

SymbolFileLoad load_symbol_file(const std::u16string& path, const std::array<std::uint8_t, 32>& image_digest) {
  // A path where nothing exists gives the default state, absent, which keeps it apart from a file
  // that is there but cannot be used.
  if (!platform::stat_path(path).exists) return {};
  std::uint64_t size = 0;
  const FileHandle file = open_symbol_file(path, size);
  if (!file) return {SymbolsState::unreadable, std::nullopt};
  const FileView view = view_of(file.get(), size);
  const std::optional<SectionHeader> section = find_symbols_section(view);
  if (!section) return {SymbolsState::unreadable, std::nullopt};
  // A section smaller than the head yields a short string, which head_digest refuses, so the state
  // becomes unreadable.
  const std::optional<std::string> head = view.bytes(section->offset, std::min<std::uint64_t>(section->size, table_head_size));
  const std::optional<std::array<std::uint8_t, 32>> digest = head ? head_digest(*head) : std::nullopt;
  if (!digest) return {SymbolsState::unreadable, std::nullopt};
  // Decided from the head alone: a file for another image is reported as not_matching even if the
  // rest of its table is malformed.
  if (*digest != image_digest) return {SymbolsState::not_matching, std::nullopt};
  // Reads the section again from its start, since parse_symbol_table expects the head as part of
  // the text.
  const std::optional<std::string> text = view.bytes(section->offset, section->size);
  std::optional<SymbolTable> table = text ? parse_symbol_table(*text) : std::nullopt;
  if (!table) return {SymbolsState::unreadable, std::nullopt};
  return {SymbolsState::matching, std::move(table)};
}

// Files are written before line rows because parse_line accepts only indexes it has already seen.
// The table is not validated: an empty name, for instance, gives a line that parse_symbol_table
// refuses.
std::string format_symbol_table(const SymbolTable& table) {
  std::string text = std::string(table_magic) + "\nimage ";
  for (const std::uint8_t byte : table.image_digest) {
    char pair[4];
    std::snprintf(pair, sizeof pair, "%02x", byte);
    text += pair;
  }
  text += "\n";
  for (const SymbolSection& s : table.sections) text += placed("section", s.area, s.offset, s.size, s.name);
  for (const DeviceSymbol& s : table.symbols) {
    text += placed(s.kind == SymbolKind::function ? "function" : "object", s.area, s.offset, s.size, s.name);
  }
  for (std::size_t i = 0; i < table.files.size(); ++i) {
    text += "file " + std::to_string(i + 1) + " " + table.files[i] + "\n";
  }
  for (const LineRow& row : table.lines) {
    text += std::string("line ") + device_area_name(row.area) + " " + hex(row.offset) + " " +
            std::to_string(row.file) + " " + std::to_string(row.line) + "\n";
  }
  return text;
}

// Symbols keep the table's order, so all of them are scanned; `table.lines` must be sorted by
// row_before. The symbol and the line are looked up separately, so either can be found without the
// other.
SourcePlace source_place(const SymbolTable& table, DeviceArea area, std::uint32_t offset) {
  SourcePlace place;
  const DeviceSymbol* holder = nullptr;   // the innermost symbol whose extent holds the offset
  const DeviceSymbol* nearest = nullptr;  // the last symbol starting at or before it
  for (const DeviceSymbol& s : table.symbols) {
    if (s.area != area || s.offset > offset) continue;
    // The test above keeps the subtraction from wrapping, and a symbol of size 0 never holds
    // anything. With f at 0x100 of size 0x40 and g at 0x110 of size 0x10, offset 0x118 lies in
    // both; g starts later and wins, with symbol_offset 8.
    if (offset - s.offset < s.size && (holder == nullptr || s.offset > holder->offset)) holder = &s;
    if (nearest == nullptr || s.offset > nearest->offset) nearest = &s;
  }
  const DeviceSymbol* symbol = holder != nullptr ? holder : nearest;
  // A nearest symbol with a known size has ended before the offset, so naming it would be wrong:
  // if f covers 0x100 to 0x13f, offset 0x150 gets no symbol.
  if (symbol != nullptr && (symbol == holder || symbol->size == 0)) {
    place.symbol = symbol->name;
    place.symbol_offset = offset - symbol->offset;
  }
  const LineRow wanted{area, offset, 0, 0};
  // Finds the first row past the offset, so the one before it applies. With rows at 0x100 and
  // 0x108, offset 0x104 uses the row at 0x100, and offset 0x108 the second.
  const auto after = std::upper_bound(table.lines.begin(), table.lines.end(), wanted, row_before);
  if (after != table.lines.begin()) {
    const LineRow& row = *(after - 1);
    // The preceding row may belong to an earlier area when this one has no row so low. The file
    // index is checked again because a SymbolTable can also be filled without the parser.
    if (row.area == area && row.line != 0 && row.file >= 1 && row.file <= table.files.size()) {
      place.file = table.files[row.file - 1];
      place.line = row.line;
    }
  }
  return place;
}
