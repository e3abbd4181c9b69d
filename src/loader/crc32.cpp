#include "crc32.h"

#include <array>

namespace {

constexpr std::uint32_t polynomial = 0xEDB88320;
constexpr int slices = 8;

using Tables = std::array<std::array<std::uint32_t, 256>, slices>;

// Table k holds the CRC of a byte followed by k zero bytes, so that eight
// input bytes fold into the checksum with eight independent lookups.
constexpr Tables make_tables() {
  Tables t{};
  for (std::uint32_t byte = 0; byte < 256; ++byte) {
    std::uint32_t crc = byte;
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (polynomial & (0 - (crc & 1)));
    t[0][byte] = crc;
  }
  for (int k = 1; k < slices; ++k) {
    for (std::uint32_t byte = 0; byte < 256; ++byte) t[k][byte] = (t[k - 1][byte] >> 8) ^ t[0][t[k - 1][byte] & 0xFF];
  }
  return t;
}

constexpr Tables tables = make_tables();

std::uint32_t load_le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

std::uint32_t fold_byte(std::uint32_t crc, std::uint8_t byte) { return (crc >> 8) ^ tables[0][(crc ^ byte) & 0xFF]; }

}  // namespace

std::uint32_t crc32(const std::uint8_t* data, std::size_t size, std::uint32_t crc) {
  crc = ~crc;
  for (; size >= slices; data += slices, size -= slices) {
    const std::uint32_t low = load_le32(data) ^ crc;
    const std::uint32_t high = load_le32(data + 4);
    crc = tables[7][low & 0xFF] ^ tables[6][(low >> 8) & 0xFF] ^ tables[5][(low >> 16) & 0xFF] ^ tables[4][low >> 24] ^
          tables[3][high & 0xFF] ^ tables[2][(high >> 8) & 0xFF] ^ tables[1][(high >> 16) & 0xFF] ^
          tables[0][high >> 24];
  }
  for (; size > 0; --size) crc = fold_byte(crc, *data++);
  return ~crc;
}
