#pragma once
// XZ sections: one .xz stream (optionally followed by stream padding) decoded
// in a single call straight into committed memory. Only streams whose check is
// None or CRC32 and whose every block uses LZMA2 alone, or one ARM or ARM-Thumb
// BCJ filter without a start offset followed by LZMA2, are decoded. The output
// region is the decoder's only buffer: LZMA2 uses it as its dictionary.

#include <cstdint>

// Decodes the stream into the `capacity` committed bytes at `position`. True
// only when the whole stream decoded and fitted; then `position` advances by
// the bytes produced. On failure `position` stays where it was.
bool decode_xz_section(std::uint32_t& position, std::uint32_t capacity, const std::uint8_t* section,
                       std::uint32_t length);
