// decode_xz_section on streams from liblzma's encoder, compared byte for byte
// with what liblzma decodes from them.

#include <gtest/gtest.h>
#include <lzma.h>

#include <random>
#include <string>
#include <vector>

#include "platform.h"
#include "scratch_decode.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// One block per part: a full flush between parts makes liblzma start a new block.
Bytes encode(const std::vector<Bytes>& parts, const lzma_filter* filters, lzma_check check = LZMA_CHECK_CRC32) {
  lzma_stream stream = LZMA_STREAM_INIT;
  EXPECT_EQ(lzma_stream_encoder(&stream, filters, check), LZMA_OK);
  Bytes out;
  std::uint8_t buffer[1 << 16];
  for (std::size_t i = 0; i < parts.size(); ++i) {
    stream.next_in = parts[i].data();
    stream.avail_in = parts[i].size();
    const lzma_action action = i + 1 == parts.size() ? LZMA_FINISH : LZMA_FULL_FLUSH;
    lzma_ret result;
    do {
      stream.next_out = buffer;
      stream.avail_out = sizeof buffer;
      result = lzma_code(&stream, action);
      out.insert(out.end(), buffer, stream.next_out);
    } while (result == LZMA_OK);
    EXPECT_EQ(result, LZMA_STREAM_END);
  }
  lzma_end(&stream);
  return out;
}

std::string liblzma_decode(const Bytes& stream, std::size_t capacity) {
  std::string out(capacity, '\0');
  std::uint64_t limit = UINT64_MAX;
  std::size_t in_pos = 0, out_pos = 0;
  EXPECT_EQ(lzma_stream_buffer_decode(&limit, 0, nullptr, stream.data(), &in_pos, stream.size(),
                                      reinterpret_cast<std::uint8_t*>(out.data()), &out_pos, capacity),
            LZMA_OK);
  out.resize(out_pos);
  return out;
}

std::uint32_t pages_for(std::size_t size) {
  const std::uint32_t page = platform::page_size();
  return static_cast<std::uint32_t>((size + page - 1) / page * page + page);
}

// Decodes with both decoders and expects the same bytes, and the input.
void expect_round_trip(const Bytes& stream, const Bytes& data, const std::string& name) {
  const XzDecodeResult ours = decode_in_scratch(stream, pages_for(data.size()));
  EXPECT_TRUE(ours.ok) << name;
  EXPECT_TRUE(ours.output == liblzma_decode(stream, data.size())) << name;
  EXPECT_TRUE(ours.output == std::string(data.begin(), data.end())) << name;
}

Bytes text(std::size_t size, std::mt19937& random) {
  static const char* const vocabulary[] = {"device ", "firmware ", "section ", "block ", "the ",   "loader ",
                                           "memory ", "image ",    "signed ",  "runner ", "\n",     "of "};
  std::string out;
  while (out.size() < size) out += vocabulary[random() % 12];
  out.resize(size);
  return Bytes(out.begin(), out.end());
}

// Pieces of text, noise (which LZMA2 stores in uncompressed chunks), zero
// runs and tables of small integers in turn, plus a zero run long enough for
// LZMA chunks of the largest uncompressed size.
Bytes corpus() {
  std::mt19937 random(3);
  Bytes out;
  for (int piece = 0; piece < 16; ++piece) {
    Bytes part;
    switch (piece % 4) {
      case 0: part = text(24 << 10, random); break;
      case 1: for (int i = 0; i < (12 << 10); ++i) part.push_back(static_cast<std::uint8_t>(random())); break;
      case 2: part.assign(8 << 10, 0); break;
      default:
        for (int i = 0; i < (4 << 10); ++i) {
          const std::uint32_t v = random() % 300;
          for (int b = 0; b < 4; ++b) part.push_back(static_cast<std::uint8_t>(v >> (8 * b)));
        }
    }
    out.insert(out.end(), part.begin(), part.end());
  }
  out.resize(out.size() + (5 << 19), 0);
  return out;
}

TEST(XzRoundTrip, CorpusAtSeveralSettings) {
  struct Setting {
    const char* name;
    std::uint32_t preset;
    int lc, lp, pb;  // -1 keeps the preset's
    std::uint32_t dictionary_size = 0;  // 0 keeps the preset's
  };
  const Setting settings[] = {
      {"preset 0", 0, -1, -1, -1},
      {"preset 1", 1, -1, -1, -1},
      {"preset 6", 6, -1, -1, -1},
      {"preset 6 extreme", 6 | LZMA_PRESET_EXTREME, -1, -1, -1},
      {"lc 0 lp 0 pb 0", 6, 0, 0, 0},
      {"lc 4 lp 0 pb 4", 6, 4, 0, 4},
      {"lc 0 lp 4 pb 1", 6, 0, 4, 1},
      {"lc 1 lp 3 pb 3", 1, 1, 3, 3},
      {"4 KiB dictionary", 6, -1, -1, -1, 4096},
  };
  const Bytes data = corpus();
  for (const Setting& s : settings) {
    lzma_options_lzma options;
    ASSERT_FALSE(lzma_lzma_preset(&options, s.preset));
    if (s.lc >= 0) {
      options.lc = static_cast<std::uint32_t>(s.lc);
      options.lp = static_cast<std::uint32_t>(s.lp);
      options.pb = static_cast<std::uint32_t>(s.pb);
    }
    if (s.dictionary_size != 0) options.dict_size = s.dictionary_size;
    const lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    expect_round_trip(encode({data}, filters), data, s.name);
  }
}

// ARM code: words that are BL instructions half of the time. Thumb code: BL
// halfword pairs among random halfwords. Sizes that are no multiple of the
// instruction size leave a tail that looks like the start of one.
Bytes arm_code(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  Bytes out(size);
  for (std::size_t i = 0; i + 4 <= size; i += 4) {
    const std::uint32_t word = random();
    for (int b = 0; b < 4; ++b) out[i + static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(word >> (8 * b));
    if (word & 0x100000) out[i + 3] = 0xEB;
  }
  for (std::size_t i = size & ~std::size_t{3}; i < size; ++i) out[i] = 0xEB;
  return out;
}

Bytes thumb_code(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  Bytes out(size);
  for (std::uint8_t& byte : out) byte = static_cast<std::uint8_t>(random());
  for (std::size_t i = 0; i + 4 <= size; i += 2) {
    if (random() % 3 != 0) continue;
    out[i + 1] = static_cast<std::uint8_t>(0xF0 | (out[i + 1] & 7));
    out[i + 3] = static_cast<std::uint8_t>(0xF8 | (out[i + 3] & 7));
    i += 2;
  }
  if (size % 2 == 1 && size >= 3) out[size - 2] = 0xF0;
  return out;
}

// Each block's filter starts again at position 0.
TEST(XzRoundTrip, ArmAndThumbFilters) {
  lzma_options_lzma lzma2;
  ASSERT_FALSE(lzma_lzma_preset(&lzma2, 1));
  for (const lzma_vli bcj : {LZMA_FILTER_ARM, LZMA_FILTER_ARMTHUMB}) {
    const lzma_filter filters[] = {{bcj, nullptr}, {LZMA_FILTER_LZMA2, &lzma2}, {LZMA_VLI_UNKNOWN, nullptr}};
    const auto code = bcj == LZMA_FILTER_ARM ? arm_code : thumb_code;
    for (const std::size_t size : {0, 3, 4, 5, 6, 7, 40001, 40002, 40003, 40004}) {
      const std::string name = std::string(bcj == LZMA_FILTER_ARM ? "ARM " : "Thumb ") + std::to_string(size);
      const Bytes data = code(size, static_cast<unsigned>(size));
      expect_round_trip(encode({data}, filters, LZMA_CHECK_NONE), data, name);
    }
    const Bytes first = code(30001, 1), second = code(50000, 2);
    Bytes both = first;
    both.insert(both.end(), second.begin(), second.end());
    expect_round_trip(encode({first, second}, filters), both, "two blocks");
  }
}

// Mutated streams must fail or decode within the region, never crash; run
// under -fsanitize=address,undefined, the exact-size input shows stray reads.
TEST(XzRoundTrip, MutatedStreamsStayInBounds) {
  lzma_options_lzma lzma2;
  ASSERT_FALSE(lzma_lzma_preset(&lzma2, 6));
  const lzma_filter filters[] = {{LZMA_FILTER_ARM, nullptr}, {LZMA_FILTER_LZMA2, &lzma2}, {LZMA_VLI_UNKNOWN, nullptr}};
  std::mt19937 random(5);
  const Bytes part = text(20000, random);
  const std::uint32_t capacity = pages_for(2 * part.size());
  for (const lzma_check check : {LZMA_CHECK_NONE, LZMA_CHECK_CRC32}) {
    const Bytes stream = encode({part, arm_code(9000, 4)}, filters, check);
    for (int round = 0; round < 300; ++round) {
      Bytes mutated = stream;
      for (int n = 1 + static_cast<int>(random() % 3); n > 0; --n) {
        mutated[random() % mutated.size()] ^= static_cast<std::uint8_t>(1 + random() % 255);
      }
      const XzDecodeResult r = decode_in_scratch(mutated, capacity);
      EXPECT_LE(r.produced, capacity);
      if (!r.ok) {
        EXPECT_EQ(r.produced, 0u);
      }
    }
  }
}

}  // namespace
