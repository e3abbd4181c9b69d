#include "firmware_image.h"

#include <elf.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>

#include "byte_order.h"
#include "file_bytes.h"
#include "import_name.h"
#include "key_set.h"
#include "lz_encoder.h"
#include "raw_image.h"
#include "refused.h"
#include "symbol_writer.h"

namespace devkit {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t cells_size = 8;
constexpr std::uint32_t field_size = 4;
constexpr std::uint32_t digest_slot_size = 64;  // the key block has the same size
constexpr std::string_view default_resolver = "device_resolver";
constexpr std::string_view resolver_request_prefix = "device_resolve_";
constexpr std::string_view digest_slot_prefix = "device_digest_slot_";
constexpr std::string_view digest_start_prefix = "device_digest_start_";
constexpr std::string_view digest_key_prefix = "device_digest_key_";

std::string hex(std::uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(value));
  return text;
}

const char* area_name(Area area) {
  switch (area) {
    case Area::code:
      return "code";
    case Area::data:
      return "data";
    case Area::nvol:
      return "non-volatile";
  }
  return "?";
}

const char* relocation_name(std::uint32_t type) {
  switch (type) {
    case R_386_32:
      return "R_386_32";
    case R_386_PC32:
      return "R_386_PC32";
    case R_386_GOT32:
      return "R_386_GOT32";
    case R_386_PLT32:
      return "R_386_PLT32";
    case R_386_GOTOFF:
      return "R_386_GOTOFF";
    case R_386_GOTPC:
      return "R_386_GOTPC";
    case R_386_16:
      return "R_386_16";
    case R_386_PC16:
      return "R_386_PC16";
    case R_386_8:
      return "R_386_8";
    case R_386_PC8:
      return "R_386_PC8";
    case R_386_GOT32X:
      return "R_386_GOT32X";
    default:
      return nullptr;
  }
}

std::string relocation_type_text(std::uint32_t type) {
  const char* name = relocation_name(type);
  return name != nullptr ? name : "relocation type " + std::to_string(type);
}

// Placing order: every .text*, every .rodata*, the coverage descriptions'
// list, every .data*, every .bss*, then .nvol_init; within one kind, the
// object's order.
enum class Kind { text, rodata, gcov_info, data, bss, nvol, none };

Kind kind_of(const ElfSection& section) {
  const std::string_view name = section.name;
  if (name.starts_with(".text")) return Kind::text;
  if (name.starts_with(".rodata")) return Kind::rodata;
  if (name.starts_with(".data")) return Kind::data;
  if (name.starts_with(".bss")) return Kind::bss;
  if (name == ".nvol_init") return Kind::nvol;
  // GCC's -fprofile-info-section: pointers to the coverage descriptions,
  // which the runner finds through the symbol file's section line. In the
  // code area the firmware cannot overwrite them.
  if (name == ".gcov_info") return Kind::gcov_info;
  return Kind::none;
}

Area area_of(Kind kind) {
  if (kind == Kind::text || kind == Kind::rodata || kind == Kind::gcov_info) return Area::code;
  if (kind == Kind::data || kind == Kind::bss) return Area::data;
  return Area::nvol;
}

struct Location {
  Area area = Area::code;
  std::uint32_t offset = 0;
};

// The linking of one object: the image as it grows, and where every section
// and COMMON symbol went.
struct Linker {
  const ElfObject& object;
  const ImageOptions& options;
  LinkedImage image;
  std::vector<std::optional<Location>> section_at;

  [[noreturn]] void refuse(const std::string& what) const { throw Refused(object.label + ": " + what); }

  LinkedSection& area(Area a) {
    if (a == Area::code) return image.code;
    if (a == Area::data) return image.data;
    return image.nvol;
  }

  std::string symbol_name(std::uint32_t index) const {
    const ElfSymbol& symbol = object.symbols[index];
    if (symbol.type == STT_SECTION && symbol.section < object.sections.size()) {
      return object.sections[symbol.section].name;
    }
    return symbol.name;
  }
};

// ---- Layout -------------------------------------------------------------------

// The non-volatile area lies inside the container, which stays below 2 GiB.
std::uint32_t area_limit(const Linker& linker, Area area) {
  if (area == Area::code) return linker.options.code_size;
  if (area == Area::data) return linker.options.data_size;
  return 0x7FFFFFFF;
}

// Appends `size` bytes at `alignment` to an area; `bytes` null means zeros.
std::uint32_t append(Linker& linker, Area area, std::uint32_t alignment, std::uint32_t size, const std::uint8_t* bytes,
                     const std::string& what) {
  Bytes& contents = linker.area(area).contents;
  const std::uint64_t offset = (contents.size() + alignment - 1) / alignment * alignment;
  const std::uint64_t end = offset + size;
  if (end > area_limit(linker, area)) {
    linker.refuse(what + " (" + hex(size) + " bytes at " + area_name(area) + " offset " + hex(offset) +
                  ") does not fit the " + area_name(area) + " area of " + hex(area_limit(linker, area)) + " bytes" +
                  (area == Area::nvol ? "" : std::string("; see --") + area_name(area) + "-size"));
  }
  contents.resize(static_cast<std::size_t>(offset), 0);
  if (bytes != nullptr) {
    contents.insert(contents.end(), bytes, bytes + size);
  } else {
    contents.resize(static_cast<std::size_t>(end), 0);
  }
  return static_cast<std::uint32_t>(offset);
}

void place_sections(Linker& linker) {
  const ElfObject& object = linker.object;
  linker.section_at.assign(object.sections.size(), std::nullopt);
  for (std::size_t i = 1; i < object.sections.size(); ++i) {
    const ElfSection& s = object.sections[i];
    if ((s.flags & SHF_ALLOC) != 0 && kind_of(s) == Kind::none && s.size > 0) {
      linker.refuse("section " + s.name + " is allocated but has no place in a firmware image" +
                    (s.name == ".eh_frame" ? " (compile with -fno-asynchronous-unwind-tables)" : ""));
    }
  }
  linker.image.code.contents.assign(cells_size, 0);
  for (const Kind kind : {Kind::text, Kind::rodata, Kind::gcov_info, Kind::data, Kind::bss, Kind::nvol}) {
    for (std::uint32_t i = 1; i < object.sections.size(); ++i) {
      const ElfSection& s = object.sections[i];
      if ((s.flags & SHF_ALLOC) == 0 || kind_of(s) != kind) continue;
      const Area area = area_of(kind);
      const std::uint8_t* bytes = s.type == SHT_NOBITS ? nullptr : s.bytes.data();
      const std::uint32_t offset = append(linker, area, s.alignment, s.size, bytes, "section " + s.name);
      linker.section_at[i] = Location{area, offset};
      linker.image.placements.push_back({i, area, offset});
    }
    if (kind == Kind::bss) {
      for (std::uint32_t i = 0; i < object.symbols.size(); ++i) {
        const ElfSymbol& symbol = object.symbols[i];
        if (symbol.section != SHN_COMMON) continue;
        const std::uint32_t alignment = symbol.value == 0 ? 1 : symbol.value;
        linker.image.common_offsets[i] =
            append(linker, Area::data, alignment, symbol.size, nullptr, "COMMON symbol " + symbol.name);
      }
    }
  }
}

// ---- Symbols ------------------------------------------------------------------

enum class Place { area, absolute, undefined, elsewhere };

struct SymbolPlace {
  Place place = Place::elsewhere;
  Location location;        // area
  std::uint32_t value = 0;  // absolute
};

SymbolPlace locate(const Linker& linker, std::uint32_t index) {
  const ElfSymbol& symbol = linker.object.symbols[index];
  if (symbol.section == SHN_UNDEF) return {Place::undefined, {}, 0};
  if (symbol.section == SHN_ABS) return {Place::absolute, {}, symbol.value};
  if (symbol.section == SHN_COMMON) {
    return {Place::area, {Area::data, linker.image.common_offsets.at(index)}, 0};
  }
  if (symbol.section >= linker.section_at.size() || !linker.section_at[symbol.section]) return {};
  const Location section = *linker.section_at[symbol.section];
  if (symbol.value > linker.object.sections[symbol.section].size) return {};
  return {Place::area, {section.area, section.offset + symbol.value}, 0};
}

// The one definition of `name`: a global one, else the only local one.
std::optional<std::uint32_t> find_defined(const Linker& linker, std::string_view name) {
  std::optional<std::uint32_t> local;
  bool several_locals = false;
  for (std::uint32_t i = 1; i < linker.object.symbols.size(); ++i) {
    const ElfSymbol& symbol = linker.object.symbols[i];
    if (symbol.name != name || symbol.section == SHN_UNDEF || symbol.type == STT_SECTION) continue;
    if (symbol.binding != STB_LOCAL) return i;
    several_locals = local.has_value();
    local = i;
  }
  if (several_locals) linker.refuse("symbol " + std::string(name) + " is defined more than once as a local symbol");
  return local;
}

// The symbol's place, which must be in `area`.
std::uint32_t offset_in(const Linker& linker, std::uint32_t index, Area area, const std::string& role) {
  const SymbolPlace place = locate(linker, index);
  if (place.place != Place::area || place.location.area != area) {
    linker.refuse(role + " " + linker.symbol_name(index) + " must lie in the " + area_name(area) + " area");
  }
  return place.location.offset;
}

// ---- Relocations --------------------------------------------------------------

struct ResolverRequest {
  std::uint16_t id = 0;
  std::uint8_t selector = 0;
};

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// device_resolve_IIII_SS; nothing when the name is not of that form.
std::optional<ResolverRequest> parse_resolver_request(std::string_view name) {
  const std::string_view rest = name.substr(resolver_request_prefix.size());
  if (rest.size() != 7 || rest[4] != '_') return std::nullopt;
  std::uint32_t digits[6];
  for (std::size_t i = 0, d = 0; i < rest.size(); ++i) {
    if (i == 4) continue;
    const int v = hex_value(rest[i]);
    if (v < 0) return std::nullopt;
    digits[d++] = static_cast<std::uint32_t>(v);
  }
  return ResolverRequest{static_cast<std::uint16_t>(digits[0] << 12 | digits[1] << 8 | digits[2] << 4 | digits[3]),
                         static_cast<std::uint8_t>(digits[4] << 4 | digits[5])};
}

// The module is named in the firmware's LIBRARIES for CMake's
// device_firmware_add, which passes each item on as devkit's --import.
std::string import_text(const Linker& linker, const std::string& symbol, const std::string& where,
                        const Location& reference) {
  const auto chosen = linker.options.import_modules.find(symbol);
  const std::string module = chosen == linker.options.import_modules.end() ? std::string(host_module) : chosen->second;
  if (is_host_module(module) && host_service_for(symbol).empty()) {
    throw UnboundImport(linker.object.label + ": " + where + ": " + symbol +
                            " is undefined and is not a host service of " + std::string(host_module) +
                            "; name its module: LIBRARIES MODULE=" + symbol +
                            " in device_firmware_add, or --import MODULE=" + symbol + " of devkit image",
                        linker.image, reference.area, reference.offset);
  }
  const std::string text = encode_import_name({module, symbol});
  if (text.empty()) {
    linker.refuse(where + ": the import " + symbol + " of module " + module +
                  " cannot be written as a name the runner reads back");
  }
  return text;
}

// The command that writes an area's base plus a value.
std::uint8_t address_command(Area area) {
  switch (area) {
    case Area::code:
      return 9;
    case Area::data:
      return 10;
    case Area::nvol:
      return 11;
  }
  return 0;
}

// One relocation: where it patches, its addend and what it refers to.
struct Patch {
  const ElfRelocation& relocation;
  Location field;
  std::uint32_t addend = 0;
  std::string where;  // section+offset, for messages
};

[[noreturn]] void cannot_link(const Linker& linker, const Patch& patch, const std::string& why) {
  const ElfRelocation& r = patch.relocation;
  linker.refuse(patch.where + ": " + relocation_type_text(r.type) + " against " + linker.symbol_name(r.symbol) +
                " cannot be linked: " + why);
}

// R_386_32: the target's address plus the addend, written whole.
LinkFixup word_fixup(const Linker& linker, const Patch& patch) {
  const std::string target = linker.symbol_name(patch.relocation.symbol);
  const SymbolPlace place = locate(linker, patch.relocation.symbol);
  LinkFixup fixup;
  fixup.offset = patch.field.offset;
  if (place.place == Place::area) {
    fixup.command = address_command(place.location.area);
    fixup.value = place.location.offset + patch.addend;
  } else if (place.place == Place::absolute) {
    fixup.command = 12;
    fixup.value = place.value + patch.addend;
  } else if (place.place == Place::undefined && target.starts_with(resolver_request_prefix)) {
    const std::optional<ResolverRequest> request = parse_resolver_request(target);
    if (!request) cannot_link(linker, patch, "a resolver value is named device_resolve_IIII_SS (hexadecimal digits)");
    if (patch.addend != 0) cannot_link(linker, patch, "a resolver value takes no addend (" + hex(patch.addend) + ")");
    fixup.command = 7;
    fixup.resolver_id = request->id;
    fixup.selector = request->selector;
  } else if (place.place == Place::undefined) {
    cannot_link(linker, patch, "an import's address is only reached by a call or jump (R_386_PC32)");
  } else {
    cannot_link(linker, patch, "its target is not part of the image");
  }
  return fixup;
}

// R_386_PC32: the target's address plus the addend, less the field's own.
LinkFixup displacement_fixup(const Linker& linker, const Patch& patch) {
  const std::string target = linker.symbol_name(patch.relocation.symbol);
  const SymbolPlace place = locate(linker, patch.relocation.symbol);
  LinkFixup fixup;
  fixup.offset = patch.field.offset;
  if (place.place == Place::area && place.location.area == Area::code) {
    fixup.command = 13;
    fixup.value = place.location.offset + patch.addend;
  } else if (place.place == Place::undefined && !target.starts_with(resolver_request_prefix)) {
    fixup.command = 14;
    fixup.value = patch.addend;
    fixup.import_name = import_text(linker, target, patch.where, patch.field);
  } else {
    cannot_link(linker, patch, "a PC-relative value can only reach the code area or an import");
  }
  return fixup;
}

LinkFixup fixup_for(const Linker& linker, const Patch& patch) {
  if (patch.relocation.type == R_386_32) return word_fixup(linker, patch);
  if (patch.relocation.type == R_386_PC32) return displacement_fixup(linker, patch);
  cannot_link(linker, patch, "only R_386_32 and R_386_PC32 have link-stream commands");
}

void add_relocation_fixups(Linker& linker) {
  for (const ElfRelocation& r : linker.object.relocations) {
    if (r.type == R_386_NONE) continue;
    const ElfSection& section = linker.object.sections[r.section];
    const std::string where = section.name + "+" + hex(r.offset);
    if (!linker.section_at[r.section] || section.type == SHT_NOBITS ||
        std::uint64_t{r.offset} + field_size > section.size) {
      linker.refuse(where + ": " + relocation_type_text(r.type) + " against " + linker.symbol_name(r.symbol) +
                    " patches bytes that are not part of the image");
    }
    const Location at = *linker.section_at[r.section];
    const Patch patch{r, {at.area, at.offset + r.offset}, read_le32(section.bytes.data(), r.offset), where};
    linker.area(at.area).fixups.push_back(fixup_for(linker, patch));
  }
}

// ---- Cells, digests, order ----------------------------------------------------

LinkFixup code_address_fixup(std::uint32_t offset, std::uint32_t value) {
  LinkFixup fixup;
  fixup.offset = offset;
  fixup.command = address_command(Area::code);
  fixup.value = value;
  return fixup;
}

void add_cells(Linker& linker) {
  if (!linker.options.no_entry) {
    const std::optional<std::uint32_t> entry = find_defined(linker, linker.options.entry);
    if (!entry) {
      linker.refuse("no entry symbol " + linker.options.entry +
                    " (name another with --entry, or use --no-entry for an image whose entry cell holds 0)");
    }
    linker.image.code.fixups.push_back(
        code_address_fixup(entry_cell, offset_in(linker, *entry, Area::code, "the entry")));
  }
  const bool resolver_named = !linker.options.resolver.empty();
  const std::string resolver_name = resolver_named ? linker.options.resolver : std::string(default_resolver);
  const std::optional<std::uint32_t> resolver = find_defined(linker, resolver_name);
  if (!resolver && resolver_named) linker.refuse("no resolver symbol " + resolver_name);
  if (resolver) {
    linker.image.code.fixups.push_back(
        code_address_fixup(resolver_cell, offset_in(linker, *resolver, Area::code, "the resolver")));
  }
}

void add_references(Linker& linker) {
  const struct {
    const char* name;
    Area area;
    std::uint32_t LinkedImage::*field;
  } references[] = {
      {"device_code_ref1", Area::code, &LinkedImage::code_ref1_offset},
      {"device_code_ref2", Area::code, &LinkedImage::code_ref2_offset},
      {"device_data_ref", Area::data, &LinkedImage::data_ref_offset},
      {"device_nvol_ref", Area::nvol, &LinkedImage::nvol_ref_offset},
  };
  for (const auto& reference : references) {
    const std::optional<std::uint32_t> symbol = find_defined(linker, reference.name);
    if (symbol) linker.image.*reference.field = offset_in(linker, *symbol, reference.area, "the reference");
  }
}

// A 64-byte object in the code area, sized so, whose bytes lie in the image.
std::uint32_t digest_block(const Linker& linker, std::uint32_t symbol, const char* role) {
  const std::uint32_t offset = offset_in(linker, symbol, Area::code, role);
  const ElfSymbol& s = linker.object.symbols[symbol];
  if (s.size != digest_slot_size ||
      std::uint64_t{s.value} + digest_slot_size > linker.object.sections[s.section].size) {
    linker.refuse(std::string(role) + " " + s.name + " must be a 64-byte object (it has " + std::to_string(s.size) +
                  " bytes)");
  }
  return offset;
}

// The digest runs right behind its slot, when everything it reads is already
// written: its range ends at the slot and its key block must lie before it.
void add_digest_fixups(Linker& linker) {
  for (std::uint32_t i = 1; i < linker.object.symbols.size(); ++i) {
    const ElfSymbol& symbol = linker.object.symbols[i];
    if (symbol.section == SHN_UNDEF) continue;
    const std::string_view name = symbol.name;
    for (const std::string_view prefix : {digest_start_prefix, digest_key_prefix}) {
      if (name.starts_with(prefix) &&
          !find_defined(linker, std::string(digest_slot_prefix) + std::string(name.substr(prefix.size())))) {
        linker.refuse(symbol.name + " has no digest slot " + std::string(digest_slot_prefix) +
                      std::string(name.substr(prefix.size())));
      }
    }
    if (!name.starts_with(digest_slot_prefix) || find_defined(linker, name) != i) continue;
    const std::string suffix(name.substr(digest_slot_prefix.size()));
    LinkFixup fixup;
    fixup.command = 16;
    fixup.dest = digest_block(linker, i, "the digest slot");
    fixup.offset = fixup.dest + digest_slot_size;
    if (const auto start = find_defined(linker, std::string(digest_start_prefix) + suffix)) {
      fixup.value = offset_in(linker, *start, Area::code, "the digest start");
    }
    if (fixup.value > fixup.dest) linker.refuse("digest slot " + symbol.name + " lies before its start");
    if (const auto key = find_defined(linker, std::string(digest_key_prefix) + suffix)) {
      fixup.key = digest_block(linker, *key, "the digest key block");
      if (std::uint64_t{fixup.key} + digest_slot_size > fixup.dest) {
        linker.refuse("digest key block " + std::string(digest_key_prefix) + suffix +
                      " must end before its slot starts: the digest is made right behind the slot");
      }
    }
    linker.image.code.fixups.push_back(fixup);
  }
}

void sort_fixups(Linker& linker, Area area) {
  std::vector<LinkFixup>& fixups = linker.area(area).fixups;
  std::stable_sort(fixups.begin(), fixups.end(), [](const LinkFixup& a, const LinkFixup& b) {
    return a.offset != b.offset ? a.offset < b.offset : fixup_width(a) < fixup_width(b);
  });
  std::uint64_t end_of_previous = 0;
  for (const LinkFixup& fixup : fixups) {
    if (fixup.offset < end_of_previous) {
      linker.refuse("two relocations overlap at " + std::string(area_name(area)) + " offset " + hex(fixup.offset));
    }
    end_of_previous = std::uint64_t{fixup.offset} + fixup_width(fixup);
  }
}

// A digest slot is overwritten when the digest runs; a value linked into it
// would be lost, and would sit where the digest command has to go.
void check_digest_slots(const Linker& linker) {
  for (const LinkFixup& digest : linker.image.code.fixups) {
    if (digest.command != 16) continue;
    for (const LinkFixup& fixup : linker.image.code.fixups) {
      if (fixup.command != 16 && std::uint64_t{fixup.offset} + field_size > digest.dest &&
          fixup.offset < digest.offset) {
        linker.refuse("a relocation at code offset " + hex(fixup.offset) + " lies inside the digest slot at " +
                      hex(digest.dest));
      }
    }
  }
}

// The resolver runs while the code stream is linked: a resolver value in the
// code area must come after the resolver's whole section has been written.
void check_resolver_order(const Linker& linker) {
  const auto cell = std::find_if(linker.image.code.fixups.begin(), linker.image.code.fixups.end(),
                                 [](const LinkFixup& f) { return f.offset == resolver_cell && f.command == 9; });
  if (cell == linker.image.code.fixups.end()) return;
  std::uint32_t section_end = 0;
  for (const SectionPlacement& p : linker.image.placements) {
    const std::uint32_t end = p.offset + linker.object.sections[p.section].size;
    if (p.area == Area::code && p.offset <= cell->value && cell->value < end) section_end = end;
  }
  for (const LinkFixup& fixup : linker.image.code.fixups) {
    if (fixup.command == 7 && fixup.offset < section_end) {
      linker.refuse("the resolver value at code offset " + hex(fixup.offset) +
                    " would be linked before the resolver's section (which ends at code offset " + hex(section_end) +
                    ") is written; keep resolver values in the data area");
    }
  }
}

// ---- Image --------------------------------------------------------------------

Bytes compress(const Bytes& stream, const ImageOptions& options, bool always_lz) {
  if (stream.empty()) return {};
  if (options.compression == Compression::stored) return lz_store(stream.data(), stream.size());
  if (options.compression == Compression::lz || always_lz) return lz_compress(stream);
  return xz_compress(stream, options.xz_filter);
}

}  // namespace

LinkedImage link_firmware(const ElfObject& object, const ImageOptions& options) {
  Linker linker{object, options, {}, {}};
  place_sections(linker);
  add_cells(linker);
  add_references(linker);
  add_relocation_fixups(linker);
  add_digest_fixups(linker);
  for (const Area area : {Area::code, Area::data, Area::nvol}) sort_fixups(linker, area);
  check_digest_slots(linker);
  check_resolver_order(linker);
  return std::move(linker.image);
}

Bytes build_firmware_image(const LinkedImage& linked, const ImageOptions& options) {
  const Bytes code = write_link_stream(linked.code);
  const Bytes data = write_link_stream(linked.data);
  const Bytes nvol = write_link_stream(linked.nvol);
  RawImageParts parts;
  parts.code = compress(code, options, false);
  parts.data = compress(data, options, false);
  parts.nvol_init = compress(nvol, options, true);
  parts.entry_cell_offset = entry_cell;
  parts.resolver_cell_offset = resolver_cell;
  parts.scratch_hint = static_cast<std::uint32_t>(std::max({code.size(), data.size(), nvol.size()}));
  parts.code_ref1_offset = linked.code_ref1_offset;
  parts.code_ref2_offset = linked.code_ref2_offset;
  parts.data_ref_offset = linked.data_ref_offset;
  parts.nvol_ref_offset = linked.nvol_ref_offset;
  SigningKeys keys = load_signing_keys(options.keys.empty() ? default_keys_dir() : options.keys, options.pkcs11_module);
  keys.leave_unsigned = options.leave_unsigned;
  return build_raw_image(parts, keys);
}

namespace {

// link_firmware, whose refusal of an unbound import names the reference's
// source line when the object's DWARF tells it.
LinkedImage link_unless_unbound(const ElfObject& object, const ImageOptions& options) {
  try {
    return link_firmware(object, options);
  } catch (const UnboundImport& unbound) {
    std::string line;
    try {
      line = source_line_of(object, unbound.placed, unbound.reference_area, unbound.reference_offset);
    } catch (const Refused&) {
      // No line, then: the refusal says the rest.
    }
    throw Refused(std::string(unbound.what()) + (line.empty() ? "" : " (the reference is at " + line + ")"));
  }
}

}  // namespace

WrittenImage write_firmware_image(const std::vector<std::string>& objects, const std::string& output,
                                  const ImageOptions& options) {
  const bool beside_a_file = !is_stream_output(output);
  const std::string symbols = symbol_file_path(output);
  if (beside_a_file && symbols == output) {
    throw Refused(output + ": an image cannot be named .sym, the name of its symbol file");
  }
  const ElfObject object = load_elf_objects(objects);
  const LinkedImage linked = link_unless_unbound(object, options);
  const Bytes image = build_firmware_image(linked, options);
  std::optional<StagedFile> staged_symbols;
  WrittenImage written{image.size(), 0};
  if (beside_a_file) {
    const Bytes symbol_file = build_symbol_file(object, linked, image);
    written.symbol_bytes = symbol_file.size();
    staged_symbols.emplace(symbols, symbol_file);
  }
  StagedFile staged_image(output, image);
  if (staged_symbols) staged_symbols->publish();
  staged_image.publish();
  return written;
}

}  // namespace devkit
