#include "lz_decoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "lz_reference.h"
#include "platform.h"
#include "vector_path.h"

// Beside the type, where the test framework looks for it.
void PrintTo(const LzOutcome& o, std::ostream* os) {
  *os << "ok=" << o.ok << " produced=" << o.produced << " committed=" << o.committed;
}

namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr int max_match_length = 66;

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

// `count` literals in groups of eight: 0, 7, 14, ...
Bytes literals(int count) {
  Bytes out;
  for (int i = 0; i < count; ++i) {
    if (i % 8 == 0) out.push_back(0x00);
    out.push_back(static_cast<std::uint8_t>(i * 7));
  }
  return out;
}

Bytes kilobyte_of_literals() { return literals(1024); }

// Runs `check` once for every vector path this processor allows, each forced
// in turn, and leaves the processor's own path active afterwards.
template <typename Check>
void on_every_vector_path(Check check) {
  for (const VectorPath path : {VectorPath::portable, VectorPath::sse2, VectorPath::ssse3, VectorPath::avx2}) {
    if (!force_vector_path(path)) continue;
    SCOPED_TRACE("vector path " + std::to_string(static_cast<int>(path)));
    check();
  }
  force_vector_path(processor_vector_path());
}

// Items behind a control byte each: `matches` holds distance and length pairs.
Bytes match_groups(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& matches) {
  Bytes out;
  for (std::size_t item = 0; item < matches.size(); item += 8) {
    out.push_back(0xFF);
    for (std::size_t k = item; k < item + 8; ++k) {
      const auto [distance, length] = k < matches.size() ? matches[k] : std::pair<std::uint32_t, std::uint32_t>{4, 3};
      out.push_back(static_cast<std::uint8_t>(distance));
      out.push_back(static_cast<std::uint8_t>((distance % 1024) >> 8 << 6 | (length - 3)));
    }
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
  for (const Example& e : examples()) EXPECT_EQ(reference_decode(e.section), e.decoded) << e.name;
  on_every_vector_path([] {
    for (const Example& e : examples()) EXPECT_EQ(decode_fast(e.section), e.decoded) << e.name;
  });
}

// Behind the first kilobyte the group decoders copy every item as sixteen
// bytes: a match closer than that overlaps its own source, which must be read
// whole before it is stored, and one longer than sixteen bytes or than its
// distance is finished with wider steps or a repeated pattern.
TEST(LzDecoder, MatchesOfEveryShortDistanceAndLengthPastTheFirstKilobyte) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> matches;
  for (std::uint32_t distance = 1; distance <= 40; ++distance) {
    for (const std::uint32_t length : {3u, 4u, 8u, 15u, 16u, 17u, 31u, 32u, 33u, 48u, 64u, 65u, 66u}) {
      matches.emplace_back(distance, length);
    }
    matches.emplace_back(distance, std::clamp(distance, 3u, 66u));
    matches.emplace_back(distance, std::clamp(distance + 1, 3u, 66u));
  }
  const Bytes section = concat({kilobyte_of_literals(), match_groups(matches)});
  const Bytes expected = reference_decode(section);
  on_every_vector_path([&] { EXPECT_EQ(decode_fast(section), expected); });
}

// The fast decoders over-copy past each item and finish long matches with
// fixed-count stores; none of that may reach past the committed end, which
// here is the end of the region, right where the output ends. The output
// before the matches varies, so that every group start meets the end in turn.
TEST(LzDecoder, OutputEndingAtTheEndOfTheRegion) {
  const std::uint32_t size = 2 * platform::page_size();
  // Steps shorter than the stretch of room that too wide a store would overrun.
  for (const std::uint32_t distance : {1u, 9u, 15u, 17u, 1024u}) {
    for (int shift = 0; shift < 8 * max_match_length; shift += 29) {
      const int leading = 1024 + shift / 8 * 8;
      std::vector<std::pair<std::uint32_t, std::uint32_t>> matches{{distance, 3 + shift % 8}};
      std::uint32_t produced = leading + matches[0].second;
      while (size - produced >= 3) {
        matches.emplace_back(distance, std::min(66u, size - produced));
        produced += matches.back().second;
      }
      Bytes section = concat({literals(leading), match_groups(matches)});
      const std::size_t padding_items = (8 - matches.size() % 8) % 8;
      section.erase(section.end() - static_cast<std::ptrdiff_t>(2 * padding_items), section.end());
      for (const int commits_allowed : {-1, 1}) {
        const LzOutcome exact = decode_lz_into_region(decode_lz_byte_by_byte, section, size, commits_allowed);
        ASSERT_TRUE(exact.region_ok);
        on_every_vector_path([&] {
          ASSERT_EQ(decode_lz_into_region(decode_lz_section, section, size, commits_allowed), exact)
              << "distance " << distance << " shift " << shift << " commits " << commits_allowed;
        });
      }
    }
  }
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
    const LzOutcome exact = decode_lz_into_region(decode_lz_byte_by_byte, section, capacity, commits_allowed);
    ASSERT_TRUE(exact.region_ok);
    on_every_vector_path([&] {
      const LzOutcome fast = decode_lz_into_region(decode_lz_section, section, capacity, commits_allowed);
      ASSERT_EQ(fast, exact) << "round " << round << " length " << section.size();
    });
  }
}

}  // namespace
