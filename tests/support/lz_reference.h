#pragma once
// The reference for the LZ decoder's fast path: the byte-at-a-time reader,
// each byte written on its own through write_scratch, so that the region is
// committed exactly one page at a time as the output reaches it; and a fresh
// scratch region to run either decoder in and compare what they left.

#include <cstdint>
#include <vector>

#include "device_memory.h"
#include "lz_decoder.h"
#include "platform.h"

inline bool decode_lz_byte_by_byte(ScratchRegion& region, std::uint32_t& position, const std::uint8_t* section,
                                   std::uint32_t length) {
  LzDecoder decoder;
  lz_start(decoder, section, length);
  std::uint8_t byte = 0;
  while (lz_read_byte(decoder, byte)) {
    if (!write_scratch(region, position, &byte, 1)) return false;
    ++position;
  }
  return true;
}

using LzDecode = bool (*)(ScratchRegion&, std::uint32_t&, const std::uint8_t*, std::uint32_t);

struct LzOutcome {
  bool region_ok = true;  // the region was reserved and released
  bool ok = false;        // the decoder's result
  std::uint32_t produced = 0;
  std::uint32_t committed = 0;
  std::vector<std::uint8_t> bytes;
  bool operator==(const LzOutcome&) const = default;
};

// Decodes into a fresh region of `capacity` bytes whose commits succeed
// `commits_allowed` times (all of them when negative).
inline LzOutcome decode_lz_into_region(LzDecode decode, const std::vector<std::uint8_t>& section,
                                       std::uint32_t capacity, int commits_allowed = -1) {
  LzOutcome o;
  ScratchRegion region{platform::page_size(), capacity, 0, 0};
  if (!reserve_scratch(region)) {
    o.region_ok = false;
    return o;
  }
  std::uint32_t position = region.scratch_base;
  if (commits_allowed >= 0) platform::fail_after(platform::Operation::commit, commits_allowed);
  o.ok = decode(region, position, section.data(), static_cast<std::uint32_t>(section.size()));
  platform::clear_faults();
  o.produced = position - region.scratch_base;
  o.committed = region.commit_end - region.scratch_base;
  const std::uint8_t* base = platform::to_pointer(region.scratch_base);
  if (o.produced <= o.committed) o.bytes.assign(base, base + o.produced);
  o.region_ok = release_scratch(region);
  return o;
}
