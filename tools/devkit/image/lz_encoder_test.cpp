#include "lz_encoder.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "refused.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes random_bytes(std::size_t size, std::uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes out(size);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

Bytes text(std::size_t size) {
  const std::string words[] = {"device ", "runner ", "firmware ", "section ", "the ", "of ", "LZ ", "window\n"};
  std::mt19937 rng(7);
  Bytes out;
  while (out.size() < size) {
    const std::string& w = words[rng() % 8];
    out.insert(out.end(), w.begin(), w.end());
  }
  out.resize(size);
  return out;
}

// Machine code: the bytes of the running test program itself.
Bytes own_code(std::size_t size) {
  std::ifstream in("/proc/self/exe", std::ios::binary);
  Bytes out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (out.size() > size) out.resize(size);
  return out;
}

Bytes repeated(const Bytes& unit, std::size_t size) {
  Bytes out;
  while (out.size() < size) out.push_back(unit[out.size() % unit.size()]);
  return out;
}

struct Corpus {
  std::string name;
  Bytes data;
};

std::vector<Corpus> corpora() {
  std::vector<Corpus> all = {
      {"text", text(100000)},
      {"x86 code", own_code(200000)},
      {"zeros", Bytes(70000, 0)},
      {"random", random_bytes(5000, 1)},
      {"period 1024", repeated(random_bytes(1024, 2), 9000)},
      {"period 3", repeated({1, 2, 3}, 5000)},
      {"one byte", {0xFD}},
  };
  // Around group, window and page edges, with text so that matches occur.
  for (std::size_t size : {2u, 3u, 7u, 8u, 9u, 16u, 17u, 66u, 67u, 1023u, 1024u, 1025u, 4095u, 4096u, 4097u}) {
    all.push_back({"text of " + std::to_string(size), text(size)});
  }
  return all;
}

TEST(LzEncoder, RoundTripsThroughTheRunnersDecoder) {
  for (const Corpus& c : corpora()) {
    const Bytes section = devkit::lz_compress(c.data);
    ASSERT_FALSE(section.empty()) << c.name;
    EXPECT_NE(section[0], 0xFD) << c.name;
    EXPECT_LE(section.size(), c.data.size() + 1) << c.name;
    EXPECT_EQ(devkit::lz_decompress(section.data(), section.size()), c.data) << c.name;
  }
  EXPECT_TRUE(devkit::lz_compress(Bytes{}).empty());
}

TEST(LzEncoder, CompressesRedundantDataAndStoresRandomData) {
  const Bytes compressible = text(100000);
  EXPECT_LT(devkit::lz_compress(compressible).size(), compressible.size() / 2);
  const Bytes zeros(70000, 0);
  EXPECT_LT(devkit::lz_compress(zeros).size(), zeros.size() / 25);

  const Bytes noise = random_bytes(5000, 3);
  const Bytes section = devkit::lz_compress(noise);
  ASSERT_EQ(section.size(), noise.size() + 1);
  EXPECT_EQ(section[0], 0x01);
}

TEST(LzEncoder, DecompressDecodesSectionsItDidNotMake) {
  // The longest expansion: eight 66-byte matches from seventeen bytes.
  Bytes section = {0x00, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'};
  for (int group = 0; group < 2000; ++group) {
    section.push_back(0xFF);
    for (int i = 0; i < 8; ++i) section.insert(section.end(), {0x01, 0x3F});
  }
  const Bytes out = devkit::lz_decompress(section.data(), section.size());
  ASSERT_EQ(out.size(), 8u + 2000u * 528u);
  EXPECT_EQ(out.back(), 'h');
}

}  // namespace
