#pragma once
// From a compiled object to a signed firmware image, following the
// convention of firmware/README.md:
// - the code area is two 4-byte cells (entry at 0, resolver at 4), then
//   every .text* and every .rodata* section; the data area every .data*, then
//   every .bss* section, then the COMMON symbols; the non-volatile initial
//   contents the .nvol_init section. Each section sits at its alignment,
//   counted from the start of its area; bss and COMMON are written as zeros.
// - every relocation becomes a link-stream command, every undefined symbol
//   that is called an import, every keyed-digest slot a command 16 right
//   behind the slot.
// - each area becomes one link stream, stored, LZ or XZ (the non-volatile
//   one never XZ), and the image carries them behind a checksummed header,
//   signed with the firmware key.
// Whatever cannot be expressed is refused (devkit::Refused) with the file
// named, and then nothing is written.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "elf_object.h"
#include "link_stream_writer.h"
#include "refused.h"
#include "xz_encoder.h"

namespace devkit {

enum class Compression { stored, lz, xz };
enum class Area { code, data, nvol };

inline constexpr std::uint32_t entry_cell = 0;     // code offset of the entry cell
inline constexpr std::uint32_t resolver_cell = 4;  // code offset of the resolver cell
inline constexpr std::uint32_t default_area_size = 0x100000;

struct ImageOptions {
  std::string entry = "device_main";
  bool no_entry = false;                              // the entry cell holds 0: the runner does not start the firmware
  std::string resolver;                               // empty: device_resolver when the object defines it
  std::map<std::string, std::string> import_modules;  // undefined symbol -> module; else the host module
  std::uint32_t code_size = default_area_size;
  std::uint32_t data_size = default_area_size;
  Compression compression = Compression::stored;
  XzFilter xz_filter = XzFilter::none;
  std::filesystem::path keys;  // empty: the key set this devkit was built with
  std::string pkcs11_module;   // for keys in a token; empty: PKCS11_MODULE_PATH
  bool leave_unsigned = false;  // two-step signing: the signature stays zero
};

// Where one section of the object went.
struct SectionPlacement {
  std::uint32_t section = 0;  // index in the object
  Area area = Area::code;
  std::uint32_t offset = 0;  // from the start of the area
};

struct LinkedImage {
  LinkedSection code;
  LinkedSection data;
  LinkedSection nvol;
  std::vector<SectionPlacement> placements;
  std::map<std::uint32_t, std::uint32_t> common_offsets;  // COMMON symbol index -> data offset
  std::uint32_t code_ref1_offset = 0;
  std::uint32_t code_ref2_offset = 0;
  std::uint32_t data_ref_offset = 0;
  std::uint32_t nvol_ref_offset = 0;
};

// An undefined symbol that is no host service and that no module was named
// for: refused, with where the reference lies and the sections as far as
// they were placed, so that its source line can be told.
struct UnboundImport : Refused {
  UnboundImport(const std::string& message, LinkedImage placed_so_far, Area area, std::uint32_t offset)
      : Refused(message), placed(std::move(placed_so_far)), reference_area(area), reference_offset(offset) {}
  LinkedImage placed;
  Area reference_area;
  std::uint32_t reference_offset;
};

LinkedImage link_firmware(const ElfObject& object, const ImageOptions& options);

// The link streams, compressed, behind the header, signed.
std::vector<std::uint8_t> build_firmware_image(const LinkedImage& linked, const ImageOptions& options);

// What write_firmware_image wrote: the image's bytes, and the symbol file's
// (0: none, beside an output that is a device or a FIFO).
struct WrittenImage {
  std::size_t image_bytes = 0;
  std::size_t symbol_bytes = 0;
};

// The whole of `devkit image`: reads and combines the objects, links, builds
// the image and its symbol file (symbol_writer.h), and only then writes
// `output` and the symbol file beside it (each through a temporary file,
// renamed at the end), so that a refused object leaves no output file. An
// output that leads to a character device or a FIFO (-o /dev/null) is
// written into as it is (file_bytes.h) and gets no symbol file: beside it
// would be a device's folder, /dev/null.sym.
WrittenImage write_firmware_image(const std::vector<std::string>& objects, const std::string& output,
                                  const ImageOptions& options);

}  // namespace devkit
