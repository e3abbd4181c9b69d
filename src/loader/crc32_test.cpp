#include "crc32.h"

#include <gtest/gtest.h>
#include <lzma.h>

#include <cstring>
#include <random>
#include <vector>

#include "vector_path.h"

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

// Every length and alignment around the eight-byte steps and the 16- and
// 64-byte folds, whole and in two calls, against liblzma's CRC32, on the
// table path and on the processor's widest one.
TEST(Crc32, MatchesLiblzmaInOneCallOrTwoOnEveryPath) {
  std::mt19937 random(7);
  std::vector<std::uint8_t> data(1200);
  for (std::uint8_t& byte : data) byte = static_cast<std::uint8_t>(random());
  for (const VectorPath path : {VectorPath::portable, processor_vector_path()}) {
    ASSERT_TRUE(force_vector_path(path));
    for (std::size_t start = 0; start < 8; ++start) {
      for (std::size_t size = 0; start + size <= data.size(); size += 1 + size / 32) {
        const std::uint8_t* p = data.data() + start;
        const std::uint32_t expected = lzma_crc32(p, size, 0);
        EXPECT_EQ(crc32(p, size), expected) << int(path) << " " << start << " " << size;
        const std::size_t split = size / 3;
        EXPECT_EQ(crc32(p + split, size - split, crc32(p, split)), expected) << int(path) << " " << start << " " << size;
      }
    }
  }
  force_vector_path(processor_vector_path());
}

}  // namespace
