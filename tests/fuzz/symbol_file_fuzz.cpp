// A symbol file as arbitrary bytes, read both as a whole file (the ELF walk
// to .devrunner.symbols) and as the table's text alone: nothing is read out
// of bounds, a table that is accepted is written back by
// format_symbol_table to text that reads as the same table, and every
// source place found names a line only together with its file.

#include <cstdint>
#include <string_view>

#include "fuzz_support.h"
#include "symbol_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput input{data, size};
  const std::uint32_t offset = input.take(4);
  const std::vector<std::uint8_t> rest = input.rest();
  const std::string_view bytes(reinterpret_cast<const char*>(rest.data()), rest.size());
  for (const std::optional<SymbolTable>& table : {parse_symbol_file(bytes), parse_symbol_table(bytes)}) {
    if (!table) continue;
    FUZZ_CHECK(parse_symbol_table(format_symbol_table(*table)) == table);
    for (const DeviceArea area : {DeviceArea::code, DeviceArea::data, DeviceArea::nvol}) {
      const SourcePlace place = source_place(*table, area, offset);
      FUZZ_CHECK((place.line == 0) == place.file.empty());
      FUZZ_CHECK(place.symbol.empty() ? place.symbol_offset == 0 : place.symbol_offset <= offset);
    }
  }
  return 0;
}
