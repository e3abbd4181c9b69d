#pragma once
// The reference for the LZ decoder's fast path: the byte-at-a-time reader,
// each byte written on its own through write_scratch, so that the region is
// committed exactly one page at a time as the output reaches it.

#include <cstdint>

#include "device_memory.h"
#include "lz_decoder.h"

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
