#pragma once
// For tests and fuzz seeds only: the smallest ELF32 i386 file that carries a
// symbol table, laid out as the header (52 bytes), the table, the section
// names, then three section headers of 40 bytes at symbol_elf_headers(table):
// null, .devrunner.symbols, .shstrtab (fields: sh_name at 0, sh_type at 4,
// sh_offset at 16, sh_size at 20).

#include <cstdint>
#include <string>

inline void put_le(std::string& bytes, std::size_t at, std::uint32_t value, int width) {
  for (int i = 0; i < width; ++i) bytes[at + i] = static_cast<char>(value >> (8 * i));
}

inline std::size_t symbol_elf_headers(const std::string& table) { return 52 + table.size() + 30; }

inline std::string symbol_elf_file(const std::string& table) {
  const std::string names("\0.devrunner.symbols\0.shstrtab\0", 30);
  const std::size_t names_at = 52 + table.size();
  const std::size_t headers = symbol_elf_headers(table);
  std::string bytes(52, '\0');
  bytes += table + names + std::string(3 * 40, '\0');
  bytes.replace(0, 6, "\x7F" "ELF\x01\x01");
  put_le(bytes, 16, 1, 2);  // ET_REL
  put_le(bytes, 18, 3, 2);  // EM_386
  put_le(bytes, 32, static_cast<std::uint32_t>(headers), 4);
  put_le(bytes, 46, 40, 2);
  put_le(bytes, 48, 3, 2);
  put_le(bytes, 50, 2, 2);
  const std::uint32_t sections[2][4] = {{1, 1, 52, static_cast<std::uint32_t>(table.size())},
                                        {20, 3, static_cast<std::uint32_t>(names_at), 30}};
  const std::size_t fields[4] = {0, 4, 16, 20};
  for (std::size_t i = 0; i < 2; ++i) {
    for (std::size_t f = 0; f < 4; ++f) put_le(bytes, headers + 40 * (i + 1) + fields[f], sections[i][f], 4);
  }
  return bytes;
}
