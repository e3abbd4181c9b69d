#pragma once
// LZ sections for firmware images: the encoder (hash chains over the 1024-byte
// window, a parse that takes the fewest bits, the stored form when that is
// smaller) and decoding through the runner's own decoder. An encoded section
// never begins with 0xFD, which would select the XZ path, and decodes to
// exactly its input.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace devkit {

std::vector<std::uint8_t> lz_compress(const std::uint8_t* data, std::size_t size);
// The stored form: 0x01, then the bytes unchanged.
std::vector<std::uint8_t> lz_store(const std::uint8_t* data, std::size_t size);
inline std::vector<std::uint8_t> lz_compress(const std::vector<std::uint8_t>& data) {
  return lz_compress(data.data(), data.size());
}

// Decodes a section with the runner's decoder into a scratch region that grows
// until the output fits. Throws devkit::Refused when no region is large enough.
std::vector<std::uint8_t> lz_decompress(const std::uint8_t* section, std::size_t size);

}  // namespace devkit
