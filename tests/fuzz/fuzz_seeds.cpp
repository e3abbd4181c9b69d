// Writes the harnesses' seed corpus (corpus/<harness>/ beside this file) with
// devkit's image and container code: LZ sections, link streams, firmware images and signed
// containers, plus small XZ streams. Each seed starts with its harness's
// parameters, in the order the harness takes them (fuzz_support.h).
//
//   fuzz_seeds OUTPUT_FOLDER

#include <lzma.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "container_builder.h"
#include "key_set.h"
#include "link_stream_writer.h"
#include "lz_encoder.h"
#include "platform.h"
#include "raw_image.h"
#include "symbol_file.h"
#include "symbol_file_fixture.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

// Set once in main before any seed function runs; write_seed reads it for every file, so it must
// not be used earlier.
fs::path output_root;

// A second run replaces seeds of the same name, but a seed that was renamed or dropped here stays
// in the folder until it is deleted by hand.
void write_seed(const std::string& harness, const std::string& name, const Bytes& bytes) {
  const fs::path folder = output_root / harness;
  fs::create_directories(folder);
  std::ofstream out(folder / name, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The left side is taken by value, so a temporary is extended in place and chains such as params +
// stream + padding leave named operands unchanged.
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Lowest byte first, the order FuzzInput::take reads: le(0x14, 4) gives 14 00 00 00. `bytes` must
// not exceed 4, since a shift by 32 or more is undefined.
Bytes le(std::uint32_t value, int bytes) {
  Bytes out;
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  return out;
}

Bytes text_bytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

Bytes utf16le(const std::u16string& text) {
  Bytes out;
  for (const char16_t c : text) out = out + le(c, 2);
  return out;
}

// Something like code: short repeats, small numbers and runs of zeros.
Bytes code_like(std::size_t size) {
  Bytes out;
  // The start value is fixed and the unsigned arithmetic wraps, so a given size yields the same
  // bytes in every run and the corpus is reproducible.
  std::uint32_t x = 12345;
  while (out.size() < size) {
    x = x * 1103515245 + 12345;
    // The top byte decides, because the low bits of such a generator repeat after short periods.
    const std::uint8_t pick = static_cast<std::uint8_t>(x >> 24);
    if (pick < 64 && out.size() > 16) {
      const std::size_t back = 1 + (x >> 8) % std::min<std::size_t>(out.size(), 900);
      // Copies 3 to 22 bytes. The source index moves along with the growing output, so a distance
      // shorter than the length repeats its own bytes, as an overlapping LZ match does; a distance
      // of 1 makes a run.
      for (std::size_t i = 0; i < 3 + pick % 20 && out.size() < size; ++i) out.push_back(out[out.size() - back]);
    } else {
      out.push_back(pick < 160 ? static_cast<std::uint8_t>(pick % 8) : static_cast<std::uint8_t>(x >> 16));
    }
  }
  return out;
}

// One .xz stream of `data` with a small dictionary.
Bytes xz(const Bytes& data, lzma_vli bcj, lzma_check check) {
  lzma_options_lzma lzma2;
  lzma_lzma_preset(&lzma2, 1);
  lzma2.dict_size = 64 * 1024;
  lzma_filter filters[3];
  std::size_t count = 0;
  // LZMA_VLI_UNKNOWN as `bcj` means no branch filter. Null options leave the start offset at its
  // default, so the block header carries no filter properties, which the xz_decoder harness
  // requires of streams the runner must accept.
  if (bcj != LZMA_VLI_UNKNOWN) filters[count++] = {bcj, nullptr};
  filters[count++] = {LZMA_FILTER_LZMA2, &lzma2};
  // liblzma reads the chain up to this terminator, so the array needs room for the branch filter,
  // LZMA2 and this entry.
  filters[count] = {LZMA_VLI_UNKNOWN, nullptr};
  // The bound covers the worst case for incompressible data; the vector is cut to the bytes really
  // written afterwards.
  Bytes out(lzma_stream_buffer_bound(data.size()));
  std::size_t written = 0;
  if (lzma_stream_buffer_encode(filters, check, nullptr, data.data(), data.size(), out.data(), &written,
                                out.size()) != LZMA_OK) {
    // Nothing catches this, so a failed encoding ends the program before that seed is written.
    throw std::runtime_error("XZ encoding failed");
  }
  out.resize(written);
  return out;
}

devkit::LinkFixup fixup(std::uint32_t offset, std::uint8_t command, std::uint32_t value = 0) {
  devkit::LinkFixup f;
  f.offset = offset;
  f.command = command;
  f.value = value;
  return f;
}

// A section with every kind of fixup that its `contents` bytes leave room for.
devkit::LinkedSection section_with_fixups(std::size_t contents, bool with_resolver) {
  devkit::LinkedSection section{code_like(contents), {}};
  std::vector<devkit::LinkFixup> fixups = {
      fixup(0x10, 9, 0x40),
      fixup(0x20, 10, 0x8),
      fixup(0x30, 11, 0x20),
      fixup(0x40, 12, 0x12345678),
      fixup(0x50, 13, 0x100),
  };
  // Both imports use command 14. In the link_stream harness CommitAddr is among the fake host
  // services, while loading the library named by the second import is made to fail, so the two
  // take different paths.
  devkit::LinkFixup host_import = fixup(0x60, 14);
  host_import.import_name = "xT3_HXESC_5FTAVO_HXESC_5FDEVICE_CommitAddr";
  devkit::LinkFixup library_import = fixup(0x70, 14, 4);
  library_import.import_name = "xlibm_HXESC_2Eso_HXESC_2E6_cos";
  fixups.push_back(host_import);
  fixups.push_back(library_import);
  if (with_resolver) {
    devkit::LinkFixup resolver = fixup(0x80, 7);
    resolver.resolver_id = 3;
    resolver.selector = 1;
    fixups.push_back(resolver);
  }
  // The digest of [0x100, 0x180) into the slot at 0x180, keyed by 0x200.
  devkit::LinkFixup digest = fixup(0x180, 16, 0x100);
  digest.key = 0x200;
  digest.dest = 0x180;
  fixups.push_back(digest);
  for (const devkit::LinkFixup& f : fixups) {
    // Keeps a fixup only if 0x100 bytes remain from its offset to the end. The digest at 0x180
    // therefore needs contents of at least 0x280 bytes, which 0x300 and 0x400 satisfy.
    if (f.offset + 0x100 <= contents) section.fixups.push_back(f);
  }
  return section;
}

Bytes linked(std::size_t contents, bool with_resolver = false) {
  return devkit::write_link_stream(section_with_fixups(contents, with_resolver));
}

Bytes image(bool xz_code, bool with_resolver) {
  devkit::RawImageParts parts;
  const Bytes code_stream = linked(0x400, false);
  // Only the code stream changes format; data and non-volatile streams are LZ in either case.
  // CRC32 is chosen because the runner accepts no check other than None and CRC32.
  parts.code = xz_code ? xz(code_stream, LZMA_VLI_UNKNOWN, LZMA_CHECK_CRC32) : devkit::lz_compress(code_stream);
  parts.data = devkit::lz_compress(linked(0x100, with_resolver));
  parts.nvol_init = devkit::lz_compress(linked(0x60));
  parts.entry_cell_offset = 0x10;
  parts.scratch_hint = 0x1000;
  parts.code_ref1_offset = 0x20;
  parts.resolver_cell_offset = 0x40;
  return devkit::build_raw_image(parts, devkit::default_keys_dir());
}

void lz_seeds() {
  const std::uint32_t page = platform::page_size();
  // capacity: pages - 1, bytes beyond them; commits allowed + 1 (0: all).
  const auto params = [](std::uint8_t pages, std::uint8_t commits) { return Bytes{pages, 3, commits}; };
  write_seed("lz_decoder", "text", params(1, 0) + devkit::lz_compress(text_bytes(std::string(
      "The runner decodes each section into a scratch region that grows page by page; "
      "the runner decodes each section into a scratch region, one page at a time.\n"))));
  write_seed("lz_decoder", "code", params(3, 0) + devkit::lz_compress(code_like(3 * page)));
  // The harness computes 3 % 19 - 1 = 2 allowed commits, for a section that decodes to three
  // pages. The capacity, 1 + 3 % 16 = 4 pages and 3 bytes, is not the limit here.
  write_seed("lz_decoder", "code_two_commits", params(3, 3) + devkit::lz_compress(code_like(3 * page)));
  write_seed("lz_decoder", "stored", params(0, 0) + devkit::lz_store(code_like(300).data(), 300));
}

void xz_seeds() {
  // The harness takes the capacity modulo 256 * 1024 + 1, so these values arrive unchanged. The
  // odd last byte places the output's end against the guard page.
  const auto params = [](std::uint32_t capacity) { return le(capacity, 4) + Bytes{1}; };
  const Bytes code = code_like(6000);
  write_seed("xz_decoder", "lzma2_crc32", params(8192) + xz(code, LZMA_VLI_UNKNOWN, LZMA_CHECK_CRC32));
  write_seed("xz_decoder", "arm_no_check", params(8192) + xz(code, LZMA_FILTER_ARM, LZMA_CHECK_NONE));
  // The capacity is exactly the decoded size, and the eight zeros are valid stream padding, which
  // must be a multiple of four bytes.
  write_seed("xz_decoder", "armthumb_padded",
             params(6000) + xz(code, LZMA_FILTER_ARMTHUMB, LZMA_CHECK_CRC32) + Bytes(8, 0));
  // One byte less than the 6000 the stream decodes to.
  write_seed("xz_decoder", "too_small", params(5999) + xz(code, LZMA_VLI_UNKNOWN, LZMA_CHECK_CRC32));
  write_seed("xz_decoder", "crc64_refused", params(8192) + xz(code, LZMA_VLI_UNKNOWN, LZMA_CHECK_CRC64));
}

void link_stream_seeds() {
  // target (0 code, 1 data, 2 non-volatile), committed code pages, resolver cell + 1.
  const auto params = [](std::uint8_t target, std::uint8_t committed, std::uint16_t resolver) {
    // The harness reads the resolver cell as offset + 1, with 0 for none: 0x41 puts it at 0x40 in
    // the code area.
    return Bytes{target, committed} + le(resolver, 2);
  };
  write_seed("link_stream", "code", params(0, 0, 0) + linked(0x400));
  // With 4096-byte pages the harness's code area is three pages, so the contents run 100 bytes
  // past its end.
  write_seed("link_stream", "code_past_the_area", params(0, 0, 0) + linked(3 * 4096 + 100));
  write_seed("link_stream", "data_with_resolver", params(1, 1, 0x41) + linked(0x100, true));
  write_seed("link_stream", "nvol", params(2, 1, 0) + linked(0x300));
}

// This harness takes no parameters: the whole input is the name in UTF-16.
void import_name_seeds() {
  write_seed("import_names", "host", utf16le(u"xT3_HXESC_5FTAVO_HXESC_5FDEVICE_CommitAddr"));
  write_seed("import_names", "host_suffix", utf16le(u"_T3_HXESC_5FTAVO_HXESC_5FDEVICE_VistalEnable@0"));
  write_seed("import_names", "library", utf16le(u"xlibm_HXESC_2Eso_HXESC_2E6_cos"));
  // Decoding 5F to an underscore and 48 to H spells a new _HXESC_5F with the text that follows,
  // which tests whether decoded output is scanned again.
  write_seed("import_names", "nested_escape", utf16le(u"x_HXESC_5F_HXESC_48XESC_5Fa_b"));
  write_seed("import_names", "cut_escape", utf16le(u"xmod_f_HXESC_4"));
}

void command_line_seeds() {
  const auto seed = [](const std::u16string& executable, const std::u16string& line) {
    // The length is in UTF-16 units, not bytes, and must fit one byte; the harness doubles it to
    // find where the command line starts.
    return Bytes{static_cast<std::uint8_t>(executable.size())} + utf16le(executable) + utf16le(line);
  };
  write_seed("command_line", "fw_debug",
             seed(u"C:\\ide\\bin\\devrunner.exe",
                  u"\"C:\\ide\\bin\\devrunner.exe\" -fw dev%20one\\ -debug -vistal 3 -vistal_debug"));
  write_seed("command_line", "quoted_container",
             seed(u"/opt/ide/bin/devrunner", u"\"/opt/ide/bin/devrunner\" \"/tmp/a b/device.bin\" -uselogfile"));
  // One pass over the escapes gives \%41; a second pass would wrongly turn that into \A.
  write_seed("command_line", "master_reset",
             seed(u"devrunner", u"devrunner -master_reset -fw %5C%25%34%31 -vistal -7"));
}

void boot_pass_seeds() {
  const fs::path keys = devkit::default_keys_dir();
  devkit::ContainerRecipe recipe;
  recipe.code_size = 0x10000;
  recipe.data_size = 0x10000;
  recipe.base_image = image(false, false);
  write_seed("boot_pass", "container_delivered", devkit::build_container(recipe, keys));
  // The recipe is reused, so the second container keeps the base image and sizes set above and
  // adds an XZ image in slot 1.
  recipe.full_size = true;
  recipe.slot1_image = image(true, false);
  recipe.boot_control = {0x01, 0xFF, 0};
  write_seed("boot_pass", "container_slot_pending", devkit::build_container(recipe, keys));
  write_seed("boot_pass", "image_lz", image(false, false));
  write_seed("boot_pass", "image_xz", image(true, false));
  write_seed("boot_pass", "image_resolver", image(false, true));
}

void state_file_seeds() {
  // Another device's section comes first, so a lookup has to pass it and an edit has to leave its
  // Load key alone.
  const std::u16string lines =
      u"[other\\dev]\r\nLoad=End\r\n[dev\\one]\r\nDevice=Running\r\ncode_base=0x10000000\r\n"
      u"Debugger=Ready\r\n";
  const std::string folder = "dev\\one\\";
  // One length byte, here 8, then the folder; the harness treats what follows as the state file.
  const Bytes prefix = Bytes{static_cast<std::uint8_t>(folder.size())} + text_bytes(folder);
  Bytes utf16be;
  for (const char16_t c : lines) utf16be = utf16be + Bytes{static_cast<std::uint8_t>(c >> 8), static_cast<std::uint8_t>(c)};
  write_seed("state_file", "ansi", prefix + text_bytes(platform::to_ansi(lines)));
  // The added characters take two and three bytes in UTF-8, and the line ends in a lone LF; the
  // UTF-16LE seed ends in a lone CR.
  write_seed("state_file", "utf8", prefix + Bytes{0xEF, 0xBB, 0xBF} + text_bytes(platform::to_utf8(lines + u"K\u00e9=\u20ac\n")));
  write_seed("state_file", "utf16le", prefix + Bytes{0xFF, 0xFE} + utf16le(lines + u"Last=\u00e9\r"));
  write_seed("state_file", "utf16be", prefix + Bytes{0xFE, 0xFF} + utf16be);
}

void symbol_file_seeds() {
  SymbolTable table;
  for (std::uint8_t i = 0; i < 32; ++i) table.image_digest[i] = static_cast<std::uint8_t>(i * 7);
  // The sections adjoin: .text covers 0x8 to 0x128, where .text.unlikely starts and runs to 0x130.
  table.sections = {{DeviceArea::code, 0x8, 0x120, ".text"}, {DeviceArea::code, 0x128, 0x8, ".text.unlikely"},
                    {DeviceArea::data, 0x0, 0x40, ".data"}, {DeviceArea::nvol, 0x0, 0x10, ".nvol_init"}};
  table.symbols = {{SymbolKind::function, DeviceArea::code, 0x8, 0x40, "device_main"},
                   {SymbolKind::function, DeviceArea::code, 0x48, 0x0, "asm_helper"},
                   {SymbolKind::function, DeviceArea::code, 0x128, 0x8, "device_main.cold"},
                   {SymbolKind::object, DeviceArea::data, 0x4, 0x4, "counter"},
                   {SymbolKind::object, DeviceArea::nvol, 0x0, 0x10, "nvol_state"}};
  table.files = {"/src/firmware/fw.c", "/src/firmware/a folder/helper.h"};
  table.lines = {{DeviceArea::code, 0x8, 1, 40},   {DeviceArea::code, 0x10, 2, 7},  {DeviceArea::code, 0x20, 1, 0},
                 {DeviceArea::code, 0x48, 1, 52},  {DeviceArea::code, 0x128, 1, 44}, {DeviceArea::code, 0x130, 1, 0}};
  const std::string text = format_symbol_table(table);
  // The offset asked about, then the file or the table's text.
  write_seed("symbol_file", "file", le(0x14, 4) + text_bytes(symbol_elf_file(text)));
  write_seed("symbol_file", "table", le(0x130, 4) + text_bytes(text));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: fuzz_seeds OUTPUT_FOLDER\n";
    return 2;
  }
  output_root = argv[1];
  lz_seeds();
  xz_seeds();
  link_stream_seeds();
  import_name_seeds();
  command_line_seeds();
  boot_pass_seeds();
  state_file_seeds();
  symbol_file_seeds();
  return 0;
}
