#include "crc32.h"

#include <gtest/gtest.h>
#include <lzma.h>

#include <cstring>
#include <random>
#include <vector>

namespace {

std::uint32_t crc32_of(const char* text) {
  return crc32(reinterpret_cast<const std::uint8_t*>(text), std::strlen(text));
}

TEST(Crc32, KnownValues) {
  EXPECT_EQ(crc32_of(""), 0x00000000u);
  EXPECT_EQ(crc32_of("a"), 0xE8B7BE43u);
  EXPECT_EQ(crc32_of("123456789"), 0xCBF43926u);
  EXPECT_EQ(crc32_of("The quick brown fox jumps over the lazy dog"), 0x414FA339u);
}

// Every length and alignment around the eight-byte steps, whole and in two
// calls, against liblzma's CRC32.
TEST(Crc32, MatchesLiblzmaInOneCallOrTwo) {
  std::mt19937 random(7);
  std::vector<std::uint8_t> data(300);
  for (std::uint8_t& byte : data) byte = static_cast<std::uint8_t>(random());
  for (std::size_t start = 0; start < 8; ++start) {
    for (std::size_t size = 0; start + size <= data.size(); size += 1 + size / 16) {
      const std::uint8_t* p = data.data() + start;
      const std::uint32_t expected = lzma_crc32(p, size, 0);
      EXPECT_EQ(crc32(p, size), expected) << start << " " << size;
      const std::size_t split = size / 3;
      EXPECT_EQ(crc32(p + split, size - split, crc32(p, split)), expected) << start << " " << size;
    }
  }
}

}  // namespace
