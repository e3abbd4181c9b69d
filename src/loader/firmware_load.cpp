/*
 * Computes the entry table once, then repeats attempts in which each section is decoded into a
 * scratch region and its link stream is run from there into a device area. The sections of one
 * attempt share the region, each overwriting the one before from the base, so a section has to be
 * linked before the next is decoded. The region is released before the attempt's result is judged,
 * which keeps the early returns from leaking it.
 */
#include "firmware_load.h"

#include "firmware_entry.h"
#include "link_stream.h"
#include "lz_decoder.h"
#include "platform.h"
#include "xz_decoder.h"

namespace {

constexpr std::uint8_t xz_first_byte = 0xFD;

enum class AttemptResult { loaded, failed, resolver_faulted };

// Decodes a stored section into the region from its base; `end` is where the
// decoded bytes end. A code or data section starting with 0xFD is XZ; the
// non-volatile section is always LZ.
bool decode_section(ScratchRegion& region, const std::uint8_t* stored, std::uint32_t length, bool lz_only,
                    std::uint32_t& end) {
  // With the end at the base, an empty section hands the linker a stream of length 0.
  end = region.scratch_base;
  // Returning here also keeps stored[0] from being read when there is no first byte. An empty
  // non-volatile section goes on to the LZ decoder, which decides about it.
  if (length == 0 && !lz_only) return true;
  if (lz_only || stored[0] != xz_first_byte) return decode_lz_section(region, end, stored, length);
  // The XZ decoder is told the whole reserved size as its room, so all of it must be committed
  // beforehand.
  return commit_all_scratch(region) && decode_xz_section(end, scratch_reserved_size(region), stored, length);
}

struct SectionLoad {
  std::uint32_t offset = 0;
  std::uint32_t length = 0;
  bool lz_only = false;
  LinkOutput output;
};

AttemptResult load_section(const LoadRequest& request, const SectionLoad& section, const EntryTable& entries,
                           DeviceMemory& memory, ScratchRegion& region) {
  std::uint32_t end = 0;
  if (!decode_section(region, request.image + section.offset, section.length, section.lz_only, end)) {
    return AttemptResult::failed;
  }
  const LinkResult linked = run_link_stream(platform::to_pointer(region.scratch_base), end - region.scratch_base,
                                            section.output, entries, memory, request.resolver_timer);
  return linked.resolver_faulted ? AttemptResult::resolver_faulted : AttemptResult::loaded;
}

AttemptResult load_attempt(const LoadRequest& request, const FirmwareHeader& header, const EntryTable& entries,
                           DeviceMemory& memory, ScratchRegion& region) {
  const SectionLoad code{header.code_offset, header.code_length, false,
                         {memory.code_base, memory.code_end, &memory.code_commit, commit_code_page_ahead}};
  const SectionLoad data{header.data_offset, header.data_length, false,
                         {memory.data_base, memory.data_end, &memory.data_commit, commit_data_page_ahead}};
  // Code goes first: the data stream may need the resolver, whose cell the code stream fills.
  for (const SectionLoad* section : {&code, &data}) {
    const AttemptResult result = load_section(request, *section, entries, memory, region);
    if (result != AttemptResult::loaded) return result;
  }
  if (request.mode != BootPassMode::Fresh) return AttemptResult::loaded;

  // The header check does not bound this range; a range outside the image
  // fails like a section that does not decode.
  if (!section_fits(header.nvol_init_offset, header.nvol_init_length, request.image_length)) {
    return AttemptResult::failed;
  }
  // No commit position and no commit callback are given for this area, unlike the two above.
  const SectionLoad nvol{header.nvol_init_offset, header.nvol_init_length, true,
                         {memory.nvol_base, request.nvol_end, nullptr, nullptr}};
  const AttemptResult result = load_section(request, nvol, entries, memory, region);
  if (result == AttemptResult::loaded) {
    // Must follow the linking, which would otherwise overwrite these bytes with the stream's own.
    write_boot_control(platform::to_pointer(memory.nvol_base), BootControl{0x80, 0, 0});
  }
  return result;
}

}  // namespace

EntryTable load_firmware(const LoadRequest& request, DeviceMemory& memory) {
  FirmwareHeader header;
  read_firmware_header(request.image, request.image_length, header);
  EntryTable entries = compute_entry_table(header, memory.code_base, memory.data_base, memory.nvol_base);
  for (std::uint32_t attempt = 1; attempt <= load_attempts; ++attempt) {
    ScratchRegion region{memory.page_size, scratch_capacity(header.scratch_hint, memory.page_size, attempt), 0, 0,
                         header.scratch_hint};
    // A failed reservation ends the load at once; the remaining attempts would ask for even larger
    // regions.
    if (!reserve_scratch(region)) {
      request.report(alloc_decomp_message);
      entries.entry_cell = 0;
      return entries;
    }
    const AttemptResult result = load_attempt(request, header, entries, memory, region);
    // This does not end the loop. After a failed decode the next attempt still runs, but the cell
    // stays 0 even if that attempt loads.
    if (!release_scratch(region)) {
      request.report(free_decomp_message);
      entries.entry_cell = 0;
    }
    // A faulting resolver is not retried, since a larger region would not change its outcome; only
    // a failed attempt goes round again.
    if (result == AttemptResult::resolver_faulted) {
      if (request.resolver_failed) {
        request.resolver_failed();
      } else {
        request.report(firmware_exception_message);
      }
      entries.entry_cell = 0;
      return entries;
    }
    if (result == AttemptResult::loaded) return entries;
  }
  request.report(alloc_decomp_message);
  entries.entry_cell = 0;
  return entries;
}
