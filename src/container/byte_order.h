/*
 * Builds and splits integers one byte at a time with shifts, so the results depend neither on the
 * host's byte order nor on the alignment of the pointer. The swap functions instead reverse a
 * value already held in an integer.
 */
#pragma once
// Byte-order helpers shared by the container, header and link-stream code.
// Container fields are big-endian except the little-endian ContainerMap; the
// readers take a base pointer and an offset, and callers check the bounds.

#include <cstdint>

// The shifts are done in int, and the cast drops what lies above 16 bits: 0x1234 gives 0x123412,
// then 0x3412.
inline std::uint16_t swap16(std::uint16_t v) { return static_cast<std::uint16_t>((v >> 8) | (v << 8)); }
inline std::uint32_t swap32(std::uint32_t v) { return __builtin_bswap32(v); }

inline std::uint8_t read_u8(const std::uint8_t* p, std::uint32_t offset) { return p[offset]; }

inline std::uint16_t read_be16(const std::uint8_t* p, std::uint32_t offset) {
  return static_cast<std::uint16_t>(p[offset] << 8 | p[offset + 1]);
}

inline std::uint32_t read_be32(const std::uint8_t* p, std::uint32_t offset) {
  // Each byte is widened before the shift; as a plain int, 0x80 << 24 would not fit.
  return std::uint32_t{p[offset]} << 24 | std::uint32_t{p[offset + 1]} << 16 |
         std::uint32_t{p[offset + 2]} << 8 | std::uint32_t{p[offset + 3]};
}

inline std::uint32_t read_le32(const std::uint8_t* p, std::uint32_t offset) {
  // The lowest address holds the lowest byte: 10 02 00 00 in hex reads as 0x210.
  return std::uint32_t{p[offset]} | std::uint32_t{p[offset + 1]} << 8 |
         std::uint32_t{p[offset + 2]} << 16 | std::uint32_t{p[offset + 3]} << 24;
}

inline void write_be16(std::uint8_t* p, std::uint32_t offset, std::uint16_t v) {
  // The casts keep the low eight bits, so no masking is needed.
  p[offset] = static_cast<std::uint8_t>(v >> 8);
  p[offset + 1] = static_cast<std::uint8_t>(v);
}

inline void write_be32(std::uint8_t* p, std::uint32_t offset, std::uint32_t v) {
  // 0x01020304 is stored as 01 02 03 04, which read_be32 turns back into the same value.
  p[offset] = static_cast<std::uint8_t>(v >> 24);
  p[offset + 1] = static_cast<std::uint8_t>(v >> 16);
  p[offset + 2] = static_cast<std::uint8_t>(v >> 8);
  p[offset + 3] = static_cast<std::uint8_t>(v);
}

inline void write_le32(std::uint8_t* p, std::uint32_t offset, std::uint32_t v) {
  // The reverse order of write_be32: 0x01020304 is stored as 04 03 02 01.
  p[offset] = static_cast<std::uint8_t>(v);
  p[offset + 1] = static_cast<std::uint8_t>(v >> 8);
  p[offset + 2] = static_cast<std::uint8_t>(v >> 16);
  p[offset + 3] = static_cast<std::uint8_t>(v >> 24);
}
