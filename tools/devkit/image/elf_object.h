#pragma once
// An ELF32 i386 relocatable object as `devkit image` needs it, read with
// libelf: every section (the allocated ones with their bytes), every symbol,
// and the REL relocations of the allocated sections (relocations of debug
// sections and the like are left out). Several objects are first combined into one with
// `ld -m elf_i386 -r`. Anything else, or an object whose indexes do not hold
// together, is refused (devkit::Refused) with the file named.

#include <cstdint>
#include <string>
#include <vector>

namespace devkit {

struct ElfSection {
  std::string name;
  std::uint32_t type = 0;   // SHT_*
  std::uint32_t flags = 0;  // SHF_*
  std::uint32_t size = 0;
  std::uint32_t alignment = 1;      // at least 1
  std::vector<std::uint8_t> bytes;  // allocated sections: `size` bytes; empty for SHT_NOBITS
};

struct ElfSymbol {
  std::string name;
  std::uint32_t value = 0;  // offset in its section; alignment for SHN_COMMON
  std::uint32_t size = 0;
  std::uint16_t section = 0;  // SHN_UNDEF, SHN_ABS, SHN_COMMON or an index of `sections`
  std::uint8_t binding = 0;   // STB_*
  std::uint8_t type = 0;      // STT_*
};

struct ElfRelocation {
  std::uint32_t section = 0;  // the allocated section it patches
  std::uint32_t offset = 0;   // inside that section; not checked against its size
  std::uint32_t type = 0;     // R_386_*
  std::uint32_t symbol = 0;   // index of `symbols`
};

struct ElfObject {
  std::string label;                 // the file, or the files combined, for messages
  std::vector<std::uint8_t> bytes;   // the object file as read (the combined one for several)
  std::vector<ElfSection> sections;  // by section index; 0 is the null section
  std::vector<ElfSymbol> symbols;    // by symbol index
  std::vector<ElfRelocation> relocations;
};

ElfObject read_elf_object(const std::vector<std::uint8_t>& file, const std::string& label);

// Reads one object file, or checks each of several and combines them with ld
// in a private temporary folder, removed afterwards.
ElfObject load_elf_objects(const std::vector<std::string>& paths);

}  // namespace devkit
