#include "elf_object.h"

#include <gelf.h>
#include <libelf.h>
#include <filesystem>
#include <memory>

#include "external_tools.h"
#include "file_bytes.h"
#include "refused.h"

namespace devkit {
namespace {

struct ElfCloser {
  void operator()(Elf* elf) const { elf_end(elf); }
};
using ElfHandle = std::unique_ptr<Elf, ElfCloser>;

[[noreturn]] void refuse(const std::string& label, const std::string& what) { throw Refused(label + ": " + what); }

[[noreturn]] void refuse_libelf(const std::string& label, const std::string& what) {
  const char* reason = elf_errmsg(-1);
  refuse(label, what + " (" + (reason != nullptr ? reason : "libelf gives no reason") + ")");
}

const char* kind_of_type(unsigned type) {
  switch (type) {
    case ET_EXEC:
      return "an executable";
    case ET_DYN:
      return "a shared object or position-independent executable";
    case ET_CORE:
      return "a core file";
    default:
      return "not a relocatable object";
  }
}

const std::string not_i386_object = "not an ELF32 i386 relocatable object";

void check_header(Elf* elf, const std::string& label) {
  if (elf_kind(elf) == ELF_K_AR) refuse(label, not_i386_object + " but an archive");
  if (elf_kind(elf) != ELF_K_ELF) refuse(label, "not an ELF file");
  const int elf_class = gelf_getclass(elf);
  if (elf_class != ELFCLASS32) {
    refuse(label, not_i386_object + (elf_class == ELFCLASS64 ? " but 64-bit ELF" : " (unknown ELF class)"));
  }
  GElf_Ehdr header;
  if (gelf_getehdr(elf, &header) == nullptr) refuse_libelf(label, "unreadable ELF header");
  if (header.e_ident[EI_DATA] != ELFDATA2LSB) refuse(label, not_i386_object + " but big-endian");
  if (header.e_machine != EM_386) {
    refuse(label, not_i386_object + " but for machine " + std::to_string(header.e_machine));
  }
  if (header.e_type != ET_REL) refuse(label, not_i386_object + " but " + kind_of_type(header.e_type));
}

std::string section_name(Elf* elf, std::size_t names, const GElf_Shdr& header) {
  const char* name = elf_strptr(elf, names, header.sh_name);
  return name == nullptr ? std::string() : std::string(name);
}

ElfSection read_section(Elf* elf, Elf_Scn* scn, std::size_t names, const std::string& label) {
  GElf_Shdr header;
  if (gelf_getshdr(scn, &header) == nullptr) refuse_libelf(label, "unreadable section header");
  ElfSection section;
  section.name = section_name(elf, names, header);
  section.type = header.sh_type;
  section.flags = static_cast<std::uint32_t>(header.sh_flags);
  section.size = static_cast<std::uint32_t>(header.sh_size);
  section.alignment = header.sh_addralign == 0 ? 1 : static_cast<std::uint32_t>(header.sh_addralign);
  if ((section.flags & SHF_ALLOC) == 0 || section.type == SHT_NOBITS || section.size == 0) return section;
  Elf_Data* data = elf_rawdata(scn, nullptr);
  if (data == nullptr || data->d_size != section.size || data->d_buf == nullptr) {
    refuse_libelf(label, "cannot read section " + section.name);
  }
  const auto* bytes = static_cast<const std::uint8_t*>(data->d_buf);
  section.bytes.assign(bytes, bytes + section.size);
  return section;
}

void read_symbols(Elf* elf, Elf_Scn* scn, const GElf_Shdr& header, ElfObject& object) {
  Elf_Data* data = elf_getdata(scn, nullptr);
  if (data == nullptr && header.sh_size != 0) refuse_libelf(object.label, "cannot read the symbol table");
  const std::size_t count = header.sh_entsize == 0 ? 0 : header.sh_size / header.sh_entsize;
  for (std::size_t i = 0; i < count; ++i) {
    GElf_Sym sym;
    if (gelf_getsym(data, static_cast<int>(i), &sym) == nullptr) refuse_libelf(object.label, "unreadable symbol");
    ElfSymbol symbol;
    const char* name = elf_strptr(elf, header.sh_link, sym.st_name);
    symbol.name = name == nullptr ? std::string() : std::string(name);
    symbol.value = static_cast<std::uint32_t>(sym.st_value);
    symbol.size = static_cast<std::uint32_t>(sym.st_size);
    symbol.section = sym.st_shndx;
    symbol.binding = static_cast<std::uint8_t>(GELF_ST_BIND(sym.st_info));
    symbol.type = static_cast<std::uint8_t>(GELF_ST_TYPE(sym.st_info));
    const bool reserved = symbol.section >= SHN_LORESERVE;
    if (symbol.section == SHN_XINDEX) refuse(object.label, "symbol " + symbol.name + " uses an extended section index");
    if (!reserved && symbol.section >= object.sections.size()) {
      refuse(object.label,
             "symbol " + symbol.name + " names section " + std::to_string(symbol.section) + ", which does not exist");
    }
    object.symbols.push_back(std::move(symbol));
  }
}

void read_relocations(Elf_Scn* scn, const GElf_Shdr& header, std::size_t symtab, ElfObject& object) {
  const std::string& name = object.sections[elf_ndxscn(scn)].name;
  if (header.sh_info == 0 || header.sh_info >= object.sections.size()) {
    refuse(object.label, "relocation section " + name + " patches no section");
  }
  const ElfSection& target = object.sections[header.sh_info];
  if ((target.flags & SHF_ALLOC) == 0) return;
  if (header.sh_type == SHT_RELA) refuse(object.label, "RELA relocations in " + name + " (i386 objects use REL)");
  if (header.sh_link != symtab) refuse(object.label, "relocation section " + name + " uses another symbol table");
  Elf_Data* data = elf_getdata(scn, nullptr);
  if (data == nullptr && header.sh_size != 0) refuse_libelf(object.label, "cannot read " + name);
  const std::size_t count = header.sh_entsize == 0 ? 0 : header.sh_size / header.sh_entsize;
  for (std::size_t i = 0; i < count; ++i) {
    GElf_Rel rel;
    if (gelf_getrel(data, static_cast<int>(i), &rel) == nullptr) refuse_libelf(object.label, "unreadable relocation");
    ElfRelocation relocation;
    relocation.section = header.sh_info;
    relocation.offset = static_cast<std::uint32_t>(rel.r_offset);
    relocation.type = static_cast<std::uint32_t>(GELF_R_TYPE(rel.r_info));
    relocation.symbol = static_cast<std::uint32_t>(GELF_R_SYM(rel.r_info));
    if (relocation.symbol >= object.symbols.size()) {
      refuse(object.label, name + " names symbol " + std::to_string(relocation.symbol) + ", which does not exist");
    }
    object.relocations.push_back(relocation);
  }
}

// Sections first, since symbols and relocations refer to them; then the one
// symbol table; then the relocations against it.
void read_tables(Elf* elf, ElfObject& object) {
  std::size_t count = 0;
  std::size_t names = 0;
  if (elf_getshdrnum(elf, &count) != 0 || elf_getshdrstrndx(elf, &names) != 0) {
    refuse_libelf(object.label, "unreadable section table");
  }
  object.sections.resize(count);
  std::size_t symtab = 0;
  for (std::size_t i = 1; i < count; ++i) {
    Elf_Scn* scn = elf_getscn(elf, i);
    if (scn == nullptr) refuse_libelf(object.label, "unreadable section " + std::to_string(i));
    object.sections[i] = read_section(elf, scn, names, object.label);
    if (object.sections[i].type == SHT_SYMTAB) {
      if (symtab != 0) refuse(object.label, "more than one symbol table");
      symtab = i;
    }
  }
  if (symtab != 0) {
    GElf_Shdr header;
    Elf_Scn* scn = elf_getscn(elf, symtab);
    if (gelf_getshdr(scn, &header) == nullptr) refuse_libelf(object.label, "unreadable symbol table");
    read_symbols(elf, scn, header, object);
  }
  for (std::size_t i = 1; i < count; ++i) {
    const std::uint32_t type = object.sections[i].type;
    if (type != SHT_REL && type != SHT_RELA) continue;
    Elf_Scn* scn = elf_getscn(elf, i);
    GElf_Shdr header;
    if (gelf_getshdr(scn, &header) == nullptr) refuse_libelf(object.label, "unreadable section header");
    read_relocations(scn, header, symtab, object);
  }
}

std::string joined(const std::vector<std::string>& paths) {
  std::string text;
  for (const std::string& path : paths) text += (text.empty() ? "" : " + ") + path;
  return text;
}

void run_ld(const std::vector<std::string>& paths, const std::filesystem::path& output) {
  std::vector<std::string> args = {"ld", "-m", "elf_i386", "-r", "-o", output.string()};
  for (const std::string& path : paths) args.push_back(file_argument(path));
  run_program(std::move(args), joined(paths) + ": ld -m elf_i386 -r could not combine the objects");
}

}  // namespace

ElfObject read_elf_object(const std::vector<std::uint8_t>& file, const std::string& label) {
  if (elf_version(EV_CURRENT) == EV_NONE) refuse_libelf(label, "libelf cannot start");
  // libelf reads in place; it wants a writable buffer that outlives the handle.
  std::vector<std::uint8_t> copy = file;
  ElfHandle elf(elf_memory(reinterpret_cast<char*>(copy.data()), copy.size()));
  if (!elf) refuse_libelf(label, "not an ELF file");
  check_header(elf.get(), label);
  ElfObject object;
  object.label = label;
  object.bytes = file;
  read_tables(elf.get(), object);
  return object;
}

ElfObject load_elf_objects(const std::vector<std::string>& paths) {
  if (paths.empty()) throw Refused("no object file given");
  std::vector<ElfObject> objects;
  for (const std::string& path : paths) objects.push_back(read_elf_object(read_file_bytes(path), path));
  if (objects.size() == 1) return std::move(objects.front());
  const TempFolder folder;
  const std::filesystem::path combined = folder.path() / "combined.o";
  run_ld(paths, combined);
  return read_elf_object(read_file_bytes(combined.string()), joined(paths));
}

}  // namespace devkit
