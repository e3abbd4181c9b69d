#include "lz_decoder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "lz_reference.h"
#include "platform.h"

// Beside the type, where the test framework looks for it.
void PrintTo(const LzOutcome& o, std::ostream* os) {
  *os << "ok=" << o.ok << " produced=" << o.produced << " committed=" << o.committed;
}

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes hex(const std::string& text) {
  Bytes out;
  std::istringstream in(text);
  unsigned value = 0;
  while (in >> std::hex >> value) out.push_back(static_cast<std::uint8_t>(value));
  return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

Bytes repeat(const Bytes& pattern, std::size_t count) {
  Bytes out;
  while (out.size() < count) out.push_back(pattern[out.size() % pattern.size()]);
  return out;
}

// The byte-at-a-time decoder on its own, as an unbounded reference.
Bytes reference_decode(const Bytes& section) {
  LzDecoder decoder;
  lz_start(decoder, section.data(), static_cast<std::uint32_t>(section.size()));
  Bytes out;
  std::uint8_t byte = 0;
  while (lz_read_byte(decoder, byte)) out.push_back(byte);
  return out;
}

Bytes decode_fast(const Bytes& section) {
  const LzOutcome o = decode_lz_into_region(decode_lz_section, section, 64 * platform::page_size());
  EXPECT_TRUE(o.region_ok);
  EXPECT_TRUE(o.ok);
  return o.bytes;
}

// 1024 literals in groups of eight: 0, 7, 14, ...
Bytes kilobyte_of_literals() {
  Bytes out;
  for (int i = 0; i < 1024; ++i) {
    if (i % 8 == 0) out.push_back(0x00);
    out.push_back(static_cast<std::uint8_t>(i * 7));
  }
  return out;
}

struct Example {
  const char* name;
  Bytes section;
  Bytes decoded;
};

std::vector<Example> examples() {
  const Bytes abcdefgh = hex("61 62 63 64 65 66 67 68");
  const Bytes literals = kilobyte_of_literals();
  const Bytes first_literals = reference_decode(literals);
  return {
      {"eight literals", hex("00 61 62 63 64 65 66 67 68"), abcdefgh},
      {"second group match", hex("00 61 62 63 64 65 66 67 68 01 03 00"), hex("61 62 63 64 65 66 67 68 66 67 68")},
      {"overlapping match", hex("02 61 01 00"), hex("61 61 61 61")},
      {"cut-off match", hex("02 61 01"), hex("61")},
      {"stored", hex("01 68 69"), hex("68 69")},
      {"empty section", {}, {}},
      {"lone control byte", hex("00"), {}},
      {"lone stored marker", hex("01"), {}},
      {"longest run", hex("02 7A 01 3F"), Bytes(67, 0x7A)},
      {"distance 0 is 1024 back", concat({literals, hex("01 00 00")}),
       concat({first_literals, Bytes(first_literals.begin(), first_literals.begin() + 3)})},
      {"eight longest matches", concat({hex("00 61 62 63 64 65 66 67 68 FF"), repeat(hex("08 3F"), 16), hex("00 7A")}),
       concat({repeat(abcdefgh, 8 + 528), hex("7A")})},
      {"later control 0x01 is a match then literals", hex("00 61 62 63 64 65 66 67 68 01 03 00 69"),
       hex("61 62 63 64 65 66 67 68 66 67 68 69")},
      {"control byte then only a match's first byte", hex("00 61 62 63 64 65 66 67 68 01 03"), abcdefgh},
      {"stored longer than a chunk", concat({hex("01"), repeat(hex("10 20 30 FD 01"), 200)}),
       repeat(hex("10 20 30 FD 01"), 200)},
      {"match before the start reads zeros", hex("06 41 05 00"), hex("41 00 00 00")},
      {"0xFD is an ordinary control byte", hex("FD 01 00 41"), hex("00 00 00 41")},
  };
}

TEST(LzDecoder, DecodesTheFormat) {
  for (const Example& e : examples()) {
    EXPECT_EQ(reference_decode(e.section), e.decoded) << e.name;
    EXPECT_EQ(decode_fast(e.section), e.decoded) << e.name;
  }
}

// Behind the first kilobyte the group decoders copy every item as sixteen
// bytes; a match closer than that overlaps its own source, which must be read
// whole before it is stored.
TEST(LzDecoder, MatchesCloserThanSixteenBytesPastTheFirstKilobyte) {
  Bytes matches;
  for (std::uint8_t distance = 3; distance < 16; ++distance) {
    for (std::uint8_t length = 3; length <= distance; ++length) {
      matches.push_back(distance);
      matches.push_back(static_cast<std::uint8_t>(length - 3));
    }
  }
  Bytes section = kilobyte_of_literals();
  for (std::size_t item = 0; item < matches.size() / 2; item += 8) {
    section.push_back(0xFF);
    for (std::size_t k = item; k < item + 8; ++k) {
      section.push_back(k < matches.size() / 2 ? matches[2 * k] : 4);
      section.push_back(k < matches.size() / 2 ? matches[2 * k + 1] : 0);
    }
  }
  EXPECT_EQ(decode_fast(section), reference_decode(section));
}

TEST(LzDecoder, FailsOnANeverReservedRegionOnlyWhenItWrites) {
  ScratchRegion region{platform::page_size(), platform::page_size(), 0, 0};
  std::uint32_t position = 0;
  const Bytes lone = hex("00");
  EXPECT_TRUE(decode_lz_section(region, position, lone.data(), 1));
  const Bytes one = hex("01 41");
  EXPECT_FALSE(decode_lz_section(region, position, one.data(), 2));
  EXPECT_EQ(position, 0u);
}

// Sections of random bytes exercise every path (matches reaching before the
// start, stored sections, cut-off groups); the group decoder must agree with
// the byte-at-a-time one on the bytes, the output position, the result and the
// commits, whether the region is large enough, full too early, or its commits
// are refused part way.
TEST(LzDecoder, GroupDecoderBehavesLikeTheByteDecoder) {
  const std::uint32_t page = platform::page_size();
  std::mt19937 rng(12345);
  for (int round = 0; round < 120; ++round) {
    Bytes section(rng() % 3000);
    const int flavour = round % 3;
    for (auto& b : section) {
      b = static_cast<std::uint8_t>(rng());
      if (flavour == 1) b &= 0x0F;  // short, near matches
    }
    if (flavour == 2 && !section.empty()) section[0] = 0x01;
    const std::uint32_t capacity = (1 + rng() % 12) * page;
    const int commits_allowed = round % 4 == 0 ? static_cast<int>(rng() % 6) : -1;
    const LzOutcome fast = decode_lz_into_region(decode_lz_section, section, capacity, commits_allowed);
    const LzOutcome exact = decode_lz_into_region(decode_lz_byte_by_byte, section, capacity, commits_allowed);
    ASSERT_TRUE(exact.region_ok);
    ASSERT_EQ(fast, exact) << "round " << round << " length " << section.size();
  }
}

}  // namespace
