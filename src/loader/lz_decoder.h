#pragma once
// The runner's own LZ section format: a first byte 0x01 means the rest is
// stored unchanged; otherwise the section is a sequence of groups, each a
// control byte (least significant bit first: 0 a literal byte, 1 a two-byte
// match A B with distance A + 256 * (B >> 6), 0 meaning 1024, and length
// (B & 0x3F) + 3) followed by up to eight items. The section ends with its last
// byte; a match whose second byte is missing is dropped. A match reaching back
// before the first byte of the section reads zeros.

#include <cstdint>

#include "device_memory.h"

// The byte-at-a-time decoder: a 1024-byte window that doubles as the staging
// buffer. Bytes from `read_index` up to `write_index` are decoded but not yet
// handed out.
struct LzDecoder {
  std::uint32_t write_index = 0;
  std::uint32_t control = 0;  // 0x0001 stored; else flag bits below a run of ones
  std::uint32_t read_index = 0;
  std::int32_t remaining = 0;  // input bytes not yet consumed
  std::uint8_t ring[1024] = {};
  const std::uint8_t* input = nullptr;
};

void lz_start(LzDecoder& decoder, const std::uint8_t* section, std::uint32_t length);
// Decodes the next group (or stored chunk of at most 64 bytes) into the ring;
// only when input remains and every decoded byte has been handed out.
void lz_decode_group(LzDecoder& decoder);
// The next decoded byte; false once the input is used up and handed out.
bool lz_read_byte(LzDecoder& decoder, std::uint8_t& byte);

// Decodes a section into `region` at `position`. Bytes are committed and
// written exactly as if each went through write_scratch one at a time: a page
// is committed when the output reaches the end of the committed prefix, and the
// decode fails when that commit is refused (the region is full). `position`
// advances by the number of bytes written, on success and on failure.
bool decode_lz_section(ScratchRegion& region, std::uint32_t& position, const std::uint8_t* section,
                       std::uint32_t length);
