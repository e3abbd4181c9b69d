#include "lzma2_decoder.h"

#include <gtest/gtest.h>
#include <lzma.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t default_dictionary = 1 << 20;

// Words of a small vocabulary, so that the encoder finds matches.
Bytes words(std::size_t size, unsigned seed) {
  static const char* const vocabulary[] = {"device ", "firmware ", "section ", "block ",  "the ",
                                           "loader ", "memory ",   "image ",   "signed ", "runner "};
  std::mt19937 random(seed);
  std::string text;
  while (text.size() < size) text += vocabulary[random() % 10];
  text.resize(size);
  return Bytes(text.begin(), text.end());
}

Bytes random_bytes(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  Bytes out(size);
  for (std::uint8_t& byte : out) byte = static_cast<std::uint8_t>(random());
  return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// Raw LZMA2 from liblzma's encoder. With a preset dictionary the encoder
// starts without a dictionary reset and matches into that dictionary. With
// lc = 0 a literal does not depend on the byte before it, so a chunk decodes
// the same wherever it is spliced.
Bytes encode(const Bytes& data, const Bytes& preset_dictionary = {}, std::uint32_t dictionary_size = default_dictionary) {
  lzma_options_lzma options;
  lzma_lzma_preset(&options, 6);
  options.dict_size = dictionary_size;
  options.lc = 0;
  if (!preset_dictionary.empty()) {
    options.preset_dict = preset_dictionary.data();
    options.preset_dict_size = static_cast<std::uint32_t>(preset_dictionary.size());
  }
  const lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
  Bytes out(data.size() + data.size() / 8 + 1024);
  std::size_t size = 0;
  EXPECT_EQ(lzma_raw_buffer_encode(filters, nullptr, data.data(), data.size(), out.data(), &size, out.size()), LZMA_OK);
  out.resize(size);
  return out;
}

// One chunk: its header (control byte first) and its stored bytes.
struct Chunk {
  Bytes header;
  Bytes body;
};

// The chunks of well-formed LZMA2 data, without the end marker.
std::vector<Chunk> split(const Bytes& lzma2) {
  std::vector<Chunk> chunks;
  std::size_t at = 0;
  while (lzma2.at(at) != 0x00) {
    const std::uint8_t control = lzma2[at];
    const bool lzma = control >= 0x80;
    const std::size_t header_size = !lzma ? 3 : control >= 0xC0 ? 6 : 5;
    const std::size_t body_size =
        lzma ? (std::size_t{lzma2[at + 3]} << 8 | lzma2[at + 4]) + 1 : (std::size_t{lzma2[at + 1]} << 8 | lzma2[at + 2]) + 1;
    const auto begin = lzma2.begin() + static_cast<std::ptrdiff_t>(at);
    chunks.push_back({Bytes(begin, begin + static_cast<std::ptrdiff_t>(header_size)),
                      Bytes(begin + static_cast<std::ptrdiff_t>(header_size),
                            begin + static_cast<std::ptrdiff_t>(header_size + body_size))});
    at += header_size + body_size;
  }
  return chunks;
}

Bytes join(const std::vector<Chunk>& chunks) {
  Bytes out;
  for (const Chunk& chunk : chunks) {
    out.insert(out.end(), chunk.header.begin(), chunk.header.end());
    out.insert(out.end(), chunk.body.begin(), chunk.body.end());
  }
  out.push_back(0x00);
  return out;
}

std::vector<Chunk> operator+(std::vector<Chunk> a, const std::vector<Chunk>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Chunk uncompressed(bool dictionary_reset, const Bytes& data) {
  const std::size_t n = data.size() - 1;
  return {{static_cast<std::uint8_t>(dictionary_reset ? 0x01 : 0x02), static_cast<std::uint8_t>(n >> 8),
           static_cast<std::uint8_t>(n)},
          data};
}

// The first chunk, an LZMA chunk, with another reset level (0 to 3); its
// properties byte goes or stays with the level.
std::vector<Chunk> with_first_reset(std::vector<Chunk> chunks, unsigned level) {
  Bytes& header = chunks.front().header;
  header[0] = static_cast<std::uint8_t>((header[0] & 0x9F) | (level << 5));
  if (level < 2) header.resize(5);
  return chunks;
}

std::optional<Bytes> decode(const Bytes& lzma2, std::size_t capacity, std::uint32_t dictionary_size = default_dictionary) {
  Bytes out(capacity);
  const std::optional<std::size_t> produced = decode_lzma2(lzma2.data(), lzma2.size(), out.data(), capacity, dictionary_size);
  if (!produced) return std::nullopt;
  out.resize(*produced);
  return out;
}

// Chunk sequences liblzma's encoder does not write: a preset dictionary makes
// it start without a dictionary reset, and the chunks are then spliced behind
// other chunks or given other reset levels.
TEST(Lzma2Decoder, ChunkSequences) {
  const Bytes d = words(20000, 1);
  // A first byte that is not in d makes the first packet a literal and leaves
  // the matches into d to the rest.
  const Bytes t = concat({{'#'}, words(3000, 2), Bytes(d.begin() + 100, d.begin() + 5000)});
  const Bytes e = random_bytes(300, 3);
  const Bytes dte = concat({d, t, e});
  const Bytes f = concat({Bytes(dte.begin() + 5000, dte.begin() + 9000), words(2000, 4)});
  const std::vector<Chunk> t_on_d = split(encode(t, d));
  const std::vector<Chunk> d_chunks = split(encode(d));
  ASSERT_EQ(t_on_d.front().header[0] >> 5, 6) << "state reset with properties, no dictionary reset";

  struct Case {
    const char* name;
    std::vector<Chunk> chunks;
    std::optional<Bytes> decoded;
  };
  const std::vector<Case> cases = {
      {"LZMA chunks on the dictionary of an uncompressed chunk", std::vector{uncompressed(true, d)} + t_on_d,
       concat({d, t})},
      {"uncompressed chunks between LZMA chunks",
       std::vector{uncompressed(true, d)} + t_on_d + std::vector{uncompressed(false, e)} + split(encode(f, dte)),
       concat({dte, f})},
      {"a state reset keeps the properties", d_chunks + with_first_reset(t_on_d, 1), concat({d, t})},
      {"first chunk without a dictionary reset", t_on_d, std::nullopt},
      {"uncompressed first chunk without a dictionary reset", std::vector{uncompressed(false, d)} + t_on_d, std::nullopt},
      {"a match before the last dictionary reset", std::vector{uncompressed(true, d)} + with_first_reset(t_on_d, 3),
       std::nullopt},
      {"no new properties after a dictionary reset",
       d_chunks + std::vector{uncompressed(true, d)} + with_first_reset(t_on_d, 1), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(decode(join(c.chunks), 1 << 17), c.decoded) << c.name;
}

// Every way a chunk's header can disagree with its body or with LZMA2's rules.
TEST(Lzma2Decoder, RefusesBadChunkHeaders) {
  const Bytes data = words(5000, 5);
  const std::vector<Chunk> good = split(encode(data));
  ASSERT_EQ(good.size(), 1u);
  ASSERT_EQ(decode(join(good), data.size()), data);

  const auto edited = [&good](auto edit) {
    std::vector<Chunk> chunks = good;
    edit(chunks.front());
    return join(chunks);
  };
  const auto add_to_size = [](Bytes& header, std::size_t at, int delta) {
    const int size = (header[at] << 8 | header[at + 1]) + delta;
    header[at] = static_cast<std::uint8_t>(size >> 8);
    header[at + 1] = static_cast<std::uint8_t>(size);
  };
  Bytes after_end = join(good);
  after_end.push_back(0x00);
  Bytes no_end = join(good);
  no_end.pop_back();
  const std::vector<std::pair<const char*, Bytes>> cases = {
      {"uncompressed size one less", edited([&](Chunk& c) { add_to_size(c.header, 1, -1); })},
      {"compressed size one less", edited([&](Chunk& c) {
         add_to_size(c.header, 3, -1);
         c.body.pop_back();
       })},
      {"compressed size one more, with a spare byte", edited([&](Chunk& c) {
         add_to_size(c.header, 3, 1);
         c.body.push_back(0);
       })},
      {"range coder not started at zero", edited([](Chunk& c) { c.body[0] = 1; })},
      {"range coder not finished", edited([](Chunk& c) { c.body.back() ^= 1; })},
      {"lc + lp above 4", edited([](Chunk& c) { c.header[5] = (0 * 5 + 2) * 9 + 3; })},
      {"properties byte out of range", edited([](Chunk& c) { c.header[5] = 9 * 5 * 5; })},
      {"control byte 0x03", edited([](Chunk& c) { c.header[0] = 0x03; })},
      {"control byte 0x7F", edited([](Chunk& c) { c.header[0] = 0x7F; })},
      {"bytes after the end marker", after_end},
      {"no end marker", no_end},
      {"nothing", {}},
  };
  for (const auto& [name, lzma2] : cases) EXPECT_EQ(decode(lzma2, 2 * data.size()), std::nullopt) << name;
  EXPECT_EQ(decode(join(good), data.size() - 1), std::nullopt) << "one byte short of room";
}

// The range decoder reads the last bytes of a chunk from a copy, and short
// chunks from the copy alone: chunks of any size decode, and a chunk whose
// stored bytes were cut short by up to a packet's worth or more is refused.
TEST(Lzma2Decoder, ChunksOfEverySizeAndCutShort) {
  for (const std::size_t size : {1, 40, 300, 5000}) {
    const Bytes data = words(size, 12);
    const std::vector<Chunk> good = split(encode(data));
    ASSERT_EQ(good.size(), 1u);
    EXPECT_EQ(decode(join(good), data.size()), data) << size << " bytes";
    for (std::size_t cut = 1; cut <= 64 && cut + 5 < good.front().body.size(); ++cut) {
      std::vector<Chunk> chunks = good;
      Chunk& chunk = chunks.front();
      chunk.body.resize(chunk.body.size() - cut);
      const std::size_t stored = chunk.body.size() - 1;
      chunk.header[3] = static_cast<std::uint8_t>(stored >> 8);
      chunk.header[4] = static_cast<std::uint8_t>(stored);
      EXPECT_EQ(decode(join(chunks), data.size()), std::nullopt) << size << " bytes, " << cut << " cut";
    }
  }
}

// The second copy of random bytes matches exactly one dictionary size back.
TEST(Lzma2Decoder, MatchesReachBackAtMostTheDictionarySize) {
  constexpr std::uint32_t distance = 16384;
  const Bytes r = random_bytes(distance, 6);
  const Bytes data = concat({r, r});
  const Bytes lzma2 = encode(data, {}, 1 << 16);
  EXPECT_EQ(decode(lzma2, data.size(), distance), data);
  EXPECT_EQ(decode(lzma2, data.size(), distance - 1), std::nullopt);
}

TEST(Lzma2Decoder, DictionarySizeProperty) {
  EXPECT_EQ(lzma2_dictionary_size(0), 4096u);
  EXPECT_EQ(lzma2_dictionary_size(1), 6144u);
  EXPECT_EQ(lzma2_dictionary_size(18), 2u << 20);
  EXPECT_EQ(lzma2_dictionary_size(39), 3u << 30);
  EXPECT_EQ(lzma2_dictionary_size(40), 0xFFFFFFFFu);
  EXPECT_EQ(lzma2_dictionary_size(41), std::nullopt);
}

// Mutated chunks must fail or decode within the output; run under
// -fsanitize=address,undefined, the exact-size buffers show any stray access.
TEST(Lzma2Decoder, MutatedDataStaysInBounds) {
  const Bytes sample = concat({words(6000, 7), random_bytes(500, 8), Bytes(700, 0), words(3000, 9)});
  const Bytes uncompressed_first = join(std::vector{uncompressed(true, Bytes(sample.begin(), sample.begin() + 3000))} +
                                        split(encode(Bytes(sample.begin() + 3000, sample.end()),
                                                     Bytes(sample.begin(), sample.begin() + 3000))));
  std::mt19937 random(11);
  for (const Bytes& seed : {encode(sample), uncompressed_first}) {
    for (int round = 0; round < 400; ++round) {
      Bytes mutated = seed;
      for (int n = 1 + static_cast<int>(random() % 4); n > 0; --n) {
        mutated[random() % mutated.size()] ^= static_cast<std::uint8_t>(1 + random() % 255);
      }
      if (random() % 8 == 0) mutated.resize(random() % mutated.size());
      const std::size_t capacity = sample.size() - 64 + random() % 128;
      const std::optional<Bytes> out = decode(mutated, capacity, static_cast<std::uint32_t>(4096 + random() % 16384));
      if (out) {
        EXPECT_LE(out->size(), capacity);
      }
    }
  }
}

}  // namespace
