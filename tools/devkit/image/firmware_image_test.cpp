#include "firmware_image.h"

#include <elf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "byte_order.h"
#include "device_memory.h"
#include "elf_object.h"
#include "file_bytes.h"
#include "firmware_header.h"
#include "image_test_support.h"
#include "import_name.h"
#include "link_stream.h"
#include "lz_encoder.h"
#include "platform.h"
#include "refused.h"
#include "scratch_decode.h"

namespace {

using devkit::Area;
using devkit::ElfObject;
using devkit::ImageOptions;
using devkit::LinkedImage;
using Bytes = std::vector<std::uint8_t>;

const std::vector<std::string>& firmware_objects() {
  static const std::vector<std::string> objects = {testdata("firmware.o"), testdata("helper.o"), testdata("digest.o"),
                                                   testdata("absolute.o")};
  return objects;
}

// A command read back from a stream, with the area offset it writes at.
struct ReadCommand {
  LinkItem item;
  std::uint32_t output = 0;
};

// A section's stream as the runner reads it: the area's plain bytes (command
// fields left as 0xEE) and its commands.
struct ReadSection {
  Bytes stream;
  Bytes plain;
  std::vector<ReadCommand> commands;
  bool complete = false;
};

std::uint32_t written(const LinkItem& item) {
  if (item.kind == LinkItemKind::bytes) return item.length;
  if (item.kind == LinkItemKind::marker_pair) return 2;
  return item.kind == LinkItemKind::keyed_digest ? 0 : 4;
}

ReadSection read_section(Bytes stream) {
  ReadSection r;
  r.stream = std::move(stream);
  LinkStreamReader reader;
  start_link_stream(reader, r.stream.data(), static_cast<std::uint32_t>(r.stream.size()));
  for (LinkItem item = next_link_item(reader);; item = next_link_item(reader)) {
    if (item.kind == LinkItemKind::end) {
      r.complete = true;
      return r;
    }
    if (item.kind == LinkItemKind::stop || item.kind == LinkItemKind::truncated) return r;
    if (item.kind == LinkItemKind::bytes) {
      r.plain.insert(r.plain.end(), item.data, item.data + item.length);
    } else if (item.kind == LinkItemKind::marker_pair) {
      r.plain.insert(r.plain.end(),
                     {static_cast<std::uint8_t>(reader.marker >> 8), static_cast<std::uint8_t>(reader.marker)});
    } else {
      r.commands.push_back({item, static_cast<std::uint32_t>(r.plain.size())});
      r.plain.resize(r.plain.size() + written(item), 0xEE);
    }
  }
}

// Decodes a stored section with the runner's decoders: XZ into the first
// attempt's scratch region for the header's hint, everything else as LZ.
Bytes decode_section(const Bytes& image, std::uint32_t offset, std::uint32_t length, bool nvol,
                     std::uint32_t scratch_hint) {
  if (length == 0) return {};
  const std::uint8_t* section = image.data() + offset;
  if (!nvol && section[0] == 0xFD) {
    const XzDecodeResult r =
        decode_in_scratch(Bytes(section, section + length), scratch_capacity(scratch_hint, platform::page_size(), 1));
    EXPECT_TRUE(r.ok);
    return Bytes(r.output.begin(), r.output.end());
  }
  return devkit::lz_decompress(section, length);
}

struct ParsedImage {
  FirmwareHeader header;
  ReadSection code;
  ReadSection data;
  ReadSection nvol;
  const ReadSection& area(Area a) const { return a == Area::code ? code : a == Area::data ? data : nvol; }
};

ParsedImage parse_image(const Bytes& image) {
  ParsedImage p;
  EXPECT_TRUE(read_firmware_header(image.data(), static_cast<std::uint32_t>(image.size()), p.header));
  EXPECT_EQ(check_firmware_header(image.data(), static_cast<std::uint32_t>(image.size())).verdict, HeaderVerdict::pass);
  const FirmwareHeader& h = p.header;
  p.code = read_section(decode_section(image, h.code_offset, h.code_length, false, h.scratch_hint));
  p.data = read_section(decode_section(image, h.data_offset, h.data_length, false, h.scratch_hint));
  p.nvol = read_section(decode_section(image, h.nvol_init_offset, h.nvol_init_length, true, h.scratch_hint));
  return p;
}

const devkit::SectionPlacement& placement(const LinkedImage& linked, std::uint32_t section) {
  const auto it = std::find_if(linked.placements.begin(), linked.placements.end(),
                               [&](const devkit::SectionPlacement& p) { return p.section == section; });
  EXPECT_NE(it, linked.placements.end()) << "section " << section;
  return *it;
}

std::optional<std::uint32_t> symbol_index(const ElfObject& object, const std::string& name) {
  for (std::uint32_t i = 0; i < object.symbols.size(); ++i) {
    if (object.symbols[i].name == name && object.symbols[i].section != SHN_UNDEF) return i;
  }
  return std::nullopt;
}

// Area offset of a defined symbol.
std::uint32_t symbol_offset(const ElfObject& object, const LinkedImage& linked, const std::string& name) {
  const std::optional<std::uint32_t> index = symbol_index(object, name);
  EXPECT_TRUE(index) << name;
  if (!index) return 0;
  const devkit::ElfSymbol& s = object.symbols[*index];
  if (s.section == SHN_COMMON) return linked.common_offsets.at(*index);
  return placement(linked, s.section).offset + s.value;
}

// What a relocation of the object must become, worked out from the object
// and the placements alone.
struct Expected {
  std::uint8_t command = 0;
  std::uint32_t value = 0;
  std::uint16_t id = 0;
  std::uint8_t selector = 0;
  std::string module;
  std::string function;
};

Expected expected_for(const ElfObject& object, const LinkedImage& linked, const ImageOptions& options,
                      const devkit::ElfRelocation& r) {
  const devkit::ElfSymbol& s = object.symbols[r.symbol];
  const std::uint32_t addend = read_le32(object.sections[r.section].bytes.data(), r.offset);
  Expected e;
  if (s.section == SHN_UNDEF && r.type == R_386_32) {
    unsigned id = 0;
    unsigned selector = 0;
    EXPECT_EQ(std::sscanf(s.name.c_str(), "device_resolve_%4x_%2x", &id, &selector), 2) << s.name;
    e.command = 7;
    e.id = static_cast<std::uint16_t>(id);
    e.selector = static_cast<std::uint8_t>(selector);
  } else if (s.section == SHN_UNDEF) {
    e.command = 14;
    e.value = addend;
    const auto module = options.import_modules.find(s.name);
    e.module = module == options.import_modules.end() ? "T3_TAVO_DEVICE" : module->second;
    e.function = s.name;
  } else if (s.section == SHN_ABS) {
    e.command = 12;
    e.value = s.value + addend;
  } else {
    const Area area = s.section == SHN_COMMON ? Area::data : placement(linked, s.section).area;
    const std::uint32_t target =
        s.section == SHN_COMMON ? linked.common_offsets.at(r.symbol) : placement(linked, s.section).offset + s.value;
    e.command = r.type == R_386_PC32 ? 13 : area == Area::code ? 9 : area == Area::data ? 10 : 11;
    e.value = target + addend;
  }
  return e;
}

const ReadCommand* command_at(const ReadSection& section, std::uint32_t output, std::uint8_t command) {
  for (const ReadCommand& c : section.commands) {
    if (c.output == output && c.item.command == command) return &c;
  }
  return nullptr;
}

void expect_matches_object(const ElfObject& object, const LinkedImage& linked, const ImageOptions& options,
                           const ParsedImage& image, const std::string& name) {
  SCOPED_TRACE(name);
  std::map<Area, std::set<std::uint32_t>> fields;  // area offsets written by commands
  std::map<Area, std::size_t> commands;
  for (const devkit::ElfRelocation& r : object.relocations) {
    const devkit::SectionPlacement& at = placement(linked, r.section);
    const std::uint32_t output = at.offset + r.offset;
    const Expected e = expected_for(object, linked, options, r);
    const ReadCommand* c = command_at(image.area(at.area), output, e.command);
    ASSERT_NE(c, nullptr) << object.sections[r.section].name << "+" << r.offset << " " << object.symbols[r.symbol].name;
    EXPECT_EQ(c->item.value, e.value) << object.symbols[r.symbol].name;
    EXPECT_EQ(c->item.resolver_id, e.id);
    EXPECT_EQ(c->item.selector, e.selector);
    if (e.command == 14) {
      const auto import =
          devkit::decode_import_name(std::string(reinterpret_cast<const char*>(c->item.data), c->item.length));
      ASSERT_TRUE(import);
      EXPECT_EQ(import->module, e.module);
      EXPECT_EQ(import->function, e.function);
    }
    for (std::uint32_t k = 0; k < 4; ++k) fields[at.area].insert(output + k);
    ++commands[at.area];
  }
  // The cells and the two digest slots are the code stream's only other commands.
  const std::uint32_t main = symbol_offset(object, linked, "device_main");
  const std::uint32_t resolver = symbol_offset(object, linked, "device_resolver");
  ASSERT_NE(command_at(image.code, devkit::entry_cell, 9), nullptr);
  EXPECT_EQ(command_at(image.code, devkit::entry_cell, 9)->item.value, main);
  ASSERT_NE(command_at(image.code, devkit::resolver_cell, 9), nullptr);
  EXPECT_EQ(command_at(image.code, devkit::resolver_cell, 9)->item.value, resolver);
  const std::uint32_t slot = symbol_offset(object, linked, "device_digest_slot_main");
  const ReadCommand* digest = command_at(image.code, slot + 64, 16);
  ASSERT_NE(digest, nullptr);
  EXPECT_EQ(digest->item.value, symbol_offset(object, linked, "device_digest_start_main"));
  EXPECT_EQ(digest->item.key, symbol_offset(object, linked, "device_digest_key_main"));
  EXPECT_EQ(digest->item.dest, slot);
  const std::uint32_t whole = symbol_offset(object, linked, "device_digest_slot_whole");
  ASSERT_NE(command_at(image.code, whole + 64, 16), nullptr);
  EXPECT_EQ(command_at(image.code, whole + 64, 16)->item.value, 0u);
  EXPECT_EQ(command_at(image.code, whole + 64, 16)->item.key, 0u);
  EXPECT_EQ(image.code.commands.size(), commands[Area::code] + 4);
  EXPECT_EQ(image.data.commands.size(), commands[Area::data]);
  EXPECT_EQ(image.nvol.commands.size(), commands[Area::nvol]);

  // Everywhere else the area holds the object's bytes (zeros for bss).
  for (const devkit::SectionPlacement& p : linked.placements) {
    const devkit::ElfSection& section = object.sections[p.section];
    const Bytes& plain = image.area(p.area).plain;
    ASSERT_LE(p.offset + section.size, plain.size()) << section.name;
    EXPECT_EQ(p.offset % section.alignment, 0u) << section.name;
    for (std::uint32_t i = 0; i < section.size; ++i) {
      if (fields[p.area].count(p.offset + i)) continue;
      const std::uint8_t byte = section.type == SHT_NOBITS ? 0 : section.bytes[i];
      ASSERT_EQ(plain[p.offset + i], byte) << section.name << "+" << i;
    }
  }
  for (const ReadSection* s : {&image.code, &image.data, &image.nvol}) EXPECT_TRUE(s->complete);
}

TEST(FirmwareImage, EveryRelocationBecomesItsCommandInEachSectionFormat) {
  const ElfObject object = devkit::load_elf_objects(firmware_objects());
  const struct {
    std::string name;
    devkit::Compression compression;
    devkit::XzFilter filter;
  } formats[] = {{"stored", devkit::Compression::stored, devkit::XzFilter::none},
                 {"lz", devkit::Compression::lz, devkit::XzFilter::none},
                 {"xz", devkit::Compression::xz, devkit::XzFilter::none},
                 {"xz arm", devkit::Compression::xz, devkit::XzFilter::arm},
                 {"xz armthumb", devkit::Compression::xz, devkit::XzFilter::armthumb}};
  for (const auto& format : formats) {
    ImageOptions options = firmware_options();
    options.compression = format.compression;
    options.xz_filter = format.filter;
    const LinkedImage linked = devkit::link_firmware(object, options);
    const Bytes image = devkit::build_firmware_image(linked, options);
    const ParsedImage parsed = parse_image(image);
    expect_matches_object(object, linked, options, parsed, format.name);

    const FirmwareHeader& h = parsed.header;
    const std::uint8_t code_first = image[h.code_offset];
    const std::uint8_t nvol_first = image[h.nvol_init_offset];
    if (format.compression == devkit::Compression::stored) {
      EXPECT_EQ(code_first, 0x01) << format.name;
    }
    if (format.compression == devkit::Compression::lz) {
      EXPECT_NE(code_first, 0x01) << format.name;
    }
    EXPECT_EQ(code_first == 0xFD, format.compression == devkit::Compression::xz) << format.name;
    EXPECT_NE(nvol_first, 0xFD) << format.name;
    EXPECT_EQ(h.entry_cell_offset, devkit::entry_cell);
    EXPECT_EQ(h.resolver_cell_offset, devkit::resolver_cell);
    EXPECT_EQ(h.code_ref1_offset, symbol_offset(object, linked, "device_code_ref1"));
    EXPECT_EQ(h.code_ref2_offset, 0u);
    EXPECT_EQ(h.data_ref_offset, symbol_offset(object, linked, "device_data_ref"));
    EXPECT_EQ(h.nvol_ref_offset, symbol_offset(object, linked, "device_nvol_ref"));
    EXPECT_EQ(h.scratch_hint,
              std::max({parsed.code.stream.size(), parsed.data.stream.size(), parsed.nvol.stream.size()}));
  }
}

TEST(FirmwareImage, ImportsNameTheirModuleWithEscapes) {
  const ElfObject object = devkit::load_elf_objects(firmware_objects());
  const ImageOptions options = firmware_options();
  const ParsedImage parsed = parse_image(devkit::build_firmware_image(devkit::link_firmware(object, options), options));
  std::set<std::string> names;
  for (const ReadCommand& c : parsed.code.commands) {
    if (c.item.kind == LinkItemKind::import) names.emplace(reinterpret_cast<const char*>(c.item.data), c.item.length);
  }
  EXPECT_EQ(names, (std::set<std::string>{"xlibc_HXESC_2Eso_HXESC_2E6_puts", "xmy_HXESC_5Flib_HXESC_2Edll_my_function",
                                          "xT3_HXESC_5FTAVO_HXESC_5FDEVICE_CommitAddr",
                                          "xT3_HXESC_5FTAVO_HXESC_5FDEVICE_GetCodeBaseAddr"}));
}

TEST(FirmwareImage, WithoutAnEntryTheEntryCellHoldsZero) {
  ImageOptions options;
  options.no_entry = true;
  const ParsedImage parsed = parse_image(devkit::build_firmware_image(
      devkit::link_firmware(devkit::load_elf_objects({testdata("plain.o")}), options), options));
  EXPECT_EQ(command_at(parsed.code, devkit::entry_cell, 9), nullptr);
  ASSERT_GE(parsed.code.plain.size(), 8u);
  EXPECT_EQ(read_le32(parsed.code.plain.data(), devkit::entry_cell), 0u);
  EXPECT_EQ(read_le32(parsed.code.plain.data(), devkit::resolver_cell), 0u);
  EXPECT_EQ(parsed.header.nvol_init_length, 0u);
}

TEST(FirmwareImage, WritesTheImageFilesOnlyWhenEverythingLinks) {
  const Folder folder;
  const std::string output = (folder.path / "firmware.img").string();
  devkit::write_firmware_image(firmware_objects(), output, firmware_options());
  const Bytes image = devkit::read_file_bytes(output);
  EXPECT_EQ(check_firmware_header(image.data(), static_cast<std::uint32_t>(image.size())).verdict, HeaderVerdict::pass);
  const Bytes symbols = devkit::read_file_bytes((folder.path / "firmware.sym").string());
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path), {}), 2)
      << "the image and its symbol file, no temporary file";

  // A refusal leaves the earlier files alone and nothing beside them.
  EXPECT_THROW(devkit::write_firmware_image({testdata("gotoff.o")}, output, ImageOptions{}), devkit::Refused);
  EXPECT_EQ(devkit::read_file_bytes(output), image);
  EXPECT_EQ(devkit::read_file_bytes((folder.path / "firmware.sym").string()), symbols);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path), {}), 2);
}

TEST(FirmwareImage, RefusesWhatItCannotLinkNamingTheFileAndTheCause) {
  const Folder folder;
  const std::string text_file = (folder.path / "notes.txt").string();
  std::ofstream(text_file) << "not an object\n";
  const auto with = [](std::function<void(ImageOptions&)> change) {
    ImageOptions options;
    change(options);
    return options;
  };
  const struct {
    std::vector<std::string> objects;
    ImageOptions options;
    std::string file;  // the message begins with it
    std::string says;
  } cases[] = {
      {{testdata("plain_x86_64.o")}, {}, testdata("plain_x86_64.o"), "not an ELF32 i386 relocatable object but 64-bit"},
      {{text_file}, {}, text_file, "not an ELF file"},
      {{testdata("plain.elf")}, {}, testdata("plain.elf"), "not an ELF32 i386 relocatable object but an executable"},
      {{testdata("plain.o"), testdata("plain_x86_64.o")}, {}, testdata("plain_x86_64.o"), "64-bit"},
      {{(folder.path / "missing.o").string()}, {}, (folder.path / "missing.o").string(), "cannot open"},
      {{testdata("gotoff.o")}, {}, testdata("gotoff.o"), ".text+0x5: R_386_GOTOFF against .data cannot be linked"},
      {{testdata("import_address.o")},
       {},
       testdata("import_address.o"),
       ".data+0x0: R_386_32 against some_import cannot be linked: an import's address"},
      {{testdata("pc32_to_data.o")}, {}, testdata("pc32_to_data.o"), "R_386_PC32 against .data cannot be linked"},
      {{testdata("bad_resolver_name.o")},
       {},
       testdata("bad_resolver_name.o"),
       "R_386_32 against device_resolve_12_3 cannot be linked"},
      {{testdata("early_resolver_value.o")},
       {},
       testdata("early_resolver_value.o"),
       "would be linked before the resolver's section"},
      {{testdata("key_after_slot.o")}, {}, testdata("key_after_slot.o"), "must end before its slot starts"},
      {{testdata("plain_unwind.o")}, {}, testdata("plain_unwind.o"), "section .eh_frame is allocated"},
      {{testdata("plain.o")},
       with([](ImageOptions& o) { o.data_size = 0x1000; }),
       testdata("plain.o"),
       "section .bss (0x2000 bytes at data offset 0x0) does not fit the data area of 0x1000 bytes"},
      {{testdata("plain.o")},
       with([](ImageOptions& o) { o.entry = "start"; }),
       testdata("plain.o"),
       "no entry symbol start"},
      {{testdata("plain.o")},
       with([](ImageOptions& o) { o.resolver = "resolve"; }),
       testdata("plain.o"),
       "no resolver symbol resolve"},
      {firmware_objects(), {}, firmware_objects()[0] + " + ", "puts is undefined and is not a host service"},
  };
  const std::string output = (folder.path / "out.img").string();
  for (const auto& c : cases) {
    try {
      devkit::write_firmware_image(c.objects, output, c.options);
      ADD_FAILURE() << c.says << ": not refused";
    } catch (const devkit::Refused& e) {
      const std::string message = e.what();
      EXPECT_TRUE(message.starts_with(c.file)) << message;
      EXPECT_NE(message.find(c.says), std::string::npos) << message;
    }
    EXPECT_FALSE(std::filesystem::exists(output)) << c.says;
    EXPECT_FALSE(std::filesystem::exists(folder.path / "out.sym")) << c.says;
  }
}

// A CMake user names modules in LIBRARIES, not with --import; and the
// reference is found in the source by the object's DWARF.
TEST(FirmwareImage, AnUnboundImportNamesLibrariesAndTheSourceLineOfTheReference) {
  const Folder folder;
  try {
    devkit::write_firmware_image({testdata("debug_firmware.o"), testdata("debug_helper.o")},
                                 (folder.path / "out.img").string(), ImageOptions{});
    ADD_FAILURE() << "not refused";
  } catch (const devkit::Refused& e) {
    const std::string message = e.what();
    EXPECT_NE(message.find("puts is undefined"), std::string::npos) << message;
    EXPECT_NE(message.find("LIBRARIES MODULE=puts"), std::string::npos) << message;
    EXPECT_NE(message.find("--import MODULE=puts"), std::string::npos) << message;
    EXPECT_NE(message.find("firmware.c:55, in device_main)"), std::string::npos) << message;
  }
}

TEST(FirmwareImage, CommonSymbolsGoBehindTheBss) {
  const ElfObject object = devkit::load_elf_objects(firmware_objects());
  const LinkedImage linked = devkit::link_firmware(object, firmware_options());
  const std::optional<std::uint32_t> common = symbol_index(object, "helper_calls");
  ASSERT_TRUE(common);
  ASSERT_EQ(object.symbols[*common].section, SHN_COMMON);
  const std::uint32_t at = linked.common_offsets.at(*common);
  EXPECT_EQ(at % object.symbols[*common].value, 0u);
  for (const devkit::SectionPlacement& p : linked.placements) {
    if (p.area == Area::data) {
      EXPECT_GE(at, p.offset + object.sections[p.section].size);
    }
  }
  EXPECT_LE(at + 4, linked.data.contents.size());
}

}  // namespace
