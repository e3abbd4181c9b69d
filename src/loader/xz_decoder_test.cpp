/*
 * Builds .xz streams byte by byte and checks which ones decode, to what, and that a refused one
 * reports no output. make_stream writes header, blocks, index and footer in order, and takes from
 * each Block the size errors a test wants, so that one field can be wrong while every CRC32 over
 * it still matches. Its LZMA2 data is stored, not compressed; one fixed stream and the xz-utils
 * files bring in real compression. liblzma serves here only to compute CRC32.
 */
#include "xz_decoder.h"

#include <gtest/gtest.h>
#include <lzma.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform.h"
#include "scratch_decode.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t check_none = 0x00, check_crc32 = 0x01, check_crc64 = 0x04, check_sha256 = 0x0A;

struct Filter {
  std::uint64_t id;
  Bytes properties;
};
// LZMA2's single property byte states the dictionary size, and 0x00 is the smallest, 4 KiB. Stored
// chunks never refer back, so that is enough for data of whatever length.
const Filter lzma2{0x21, {0x00}};
const Filter arm{0x07, {}};
const Filter arm_thumb{0x08, {}};
const Filter x86{0x04, {}};
const Filter powerpc{0x05, {}};
const Filter ia64{0x06, {}};
const Filter sparc{0x09, {}};
const Filter delta{0x03, {0x00}};

struct Block {
  std::vector<Filter> filters;
  std::string data;
  bool sizes_in_header = false;
  // Added to the sizes the block header and the index state.
  int header_compressed_error = 0;
  // A negative error works although the sizes are unsigned: the sum wraps round to one less, so 62
  // with -1 is written as 61.
  int header_uncompressed_error = 0;
  int index_uncompressed_error = 0;
};

// Seven bits a byte, lowest first, with the top bit set on all but the last: 300 becomes 0xAC
// 0x02. The cast drops the bits above the low eight, and zero still gives one byte.
void put_vli(Bytes& out, std::uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(value));
}

void put_le32(Bytes& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// Counts from `from`, not from the start of the stream, and adds nothing when the length is
// already a multiple of four.
void pad_to_4(Bytes& out, std::size_t from) {
  while ((out.size() - from) % 4 != 0) out.push_back(0);
}

// The CRC32 is computed before its own four bytes are appended, so it covers `from` up to the
// present end. Whatever it protects must be complete by then, padding and filled-in size bytes
// included.
void put_crc32_of(Bytes& out, std::size_t from) {
  put_le32(out, lzma_crc32(out.data() + from, out.size() - from, 0));
}

// LZMA2 data as uncompressed chunks: the bytes come out as they went in, so
// the streams need no encoder and decode the same with every liblzma build.
Bytes lzma2_uncompressed(const std::string& data) {
  Bytes out;
  // A stored chunk holds at most 64 KiB, since its size field has 16 bits. Empty data skips the
  // loop and leaves only the end marker.
  for (std::size_t at = 0; at < data.size(); at += 0x10000) {
    const std::size_t n = std::min<std::size_t>(0x10000, data.size() - at);
    // The first chunk must reset the dictionary (0x01); later ones continue with it (0x02).
    out.push_back(at == 0 ? 0x01 : 0x02);
    // The size goes in minus one, high byte first: 62 bytes are written as 0x00 0x3D, and a full
    // 0x10000 as 0xFF 0xFF.
    out.push_back(static_cast<std::uint8_t>((n - 1) >> 8));
    out.push_back(static_cast<std::uint8_t>(n - 1));
    out.insert(out.end(), data.begin() + at, data.begin() + at + n);
  }
  out.push_back(0x00);
  return out;
}

std::size_t check_size(std::uint8_t check) {
  switch (check) {
    case check_none: return 0;
    case check_crc32: return 4;
    case check_crc64: return 8;
    // Check type 2 lands here as well as SHA-256. Its size does not matter, because the decoder
    // refuses the type in the stream header before it looks at a block.
    default: return 32;
  }
}

// CRC64 as .xz streams use it (ECMA-182, reflected); liblzma builds without
// that check do not export theirs.
std::uint64_t crc64(const std::string& data) {
  std::uint64_t crc = ~std::uint64_t{0};
  for (unsigned char c : data) {
    crc ^= c;
    // The subtraction gives all ones when the low bit is set and zero otherwise, so the polynomial
    // is applied only for a set bit, without a branch.
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xC96C5795D7870F42ull & (0 - (crc & 1)));
  }
  return ~crc;
}

// A .xz stream with the given check type and blocks. CRC32 and CRC64 checks
// are real; SHA-256 is written as zeros.
Bytes make_stream(std::uint8_t check, const std::vector<Block>& blocks) {
  Bytes s = {0xFD, '7', 'z', 'X', 'Z', 0x00, 0x00, check};
  // Covers the two flag bytes only; the six magic bytes before them are outside the CRC32.
  put_crc32_of(s, 6);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> records;
  for (const Block& block : blocks) {
    const Bytes compressed = lzma2_uncompressed(block.data);
    const std::size_t start = s.size();
    s.push_back(0);  // header size, filled in below
    // The low two bits hold the number of filters minus one; 0xC0 announces both the compressed
    // and the uncompressed size, which must then follow in that order.
    s.push_back(static_cast<std::uint8_t>((block.filters.size() - 1) | (block.sizes_in_header ? 0xC0 : 0)));
    if (block.sizes_in_header) {
      put_vli(s, compressed.size() + block.header_compressed_error);
      put_vli(s, block.data.size() + block.header_uncompressed_error);
    }
    for (const Filter& f : block.filters) {
      put_vli(s, f.id);
      put_vli(s, f.properties.size());
      s.insert(s.end(), f.properties.begin(), f.properties.end());
    }
    pad_to_4(s, start);
    // The size byte counts units of four bytes, minus one, and includes the CRC32 that is still to
    // come, hence the + 4. LZMA2 alone without sizes takes 5 bytes, padded to 8, plus 4 makes 12,
    // so the byte is 2. It has to be set before the next line computes the CRC32 over it.
    s[start] = static_cast<std::uint8_t>((s.size() - start + 4) / 4 - 1);
    put_crc32_of(s, start);
    s.insert(s.end(), compressed.begin(), compressed.end());
    // The index wants the block's size without its padding, so this is taken before padding and
    // adds the check not yet written. For `text` with LZMA2 and CRC32 it is 12 + 66 + 4 = 82; the
    // data ends at 78, is padded to 80, and the check ends the block at 84, which is 82 rounded up
    // to four.
    const std::size_t unpadded = s.size() - start + check_size(check);
    pad_to_4(s, start);
    if (check == check_crc32) {
      // The check covers the original data, since the decoder compares it after undoing the
      // filter.
      put_le32(s, lzma_crc32(reinterpret_cast<const std::uint8_t*>(block.data.data()), block.data.size(), 0));
    } else if (check == check_crc64) {
      const std::uint64_t crc = crc64(block.data);
      put_le32(s, static_cast<std::uint32_t>(crc));
      put_le32(s, static_cast<std::uint32_t>(crc >> 32));
    } else {
      s.resize(s.size() + check_size(check), 0);
    }
    // Only the uncompressed size can be falsified here; the unpadded size stays true, so the
    // decoder still finds where each block ends.
    records.emplace_back(unpadded, block.data.size() + block.index_uncompressed_error);
  }
  const std::size_t index = s.size();
  s.push_back(0x00);
  // The record count comes first, then a pair of sizes for each block in stream order. With no
  // blocks the index is just its zero byte, a zero count, padding and CRC32.
  put_vli(s, records.size());
  for (const auto& [unpadded, uncompressed] : records) {
    put_vli(s, unpadded);
    put_vli(s, uncompressed);
  }
  pad_to_4(s, index);
  put_crc32_of(s, index);
  const std::size_t footer = s.size();
  // The footer repeats the index size in units of four, minus one, CRC32 included: one small block
  // gives an index of 8 bytes, stored as 1. The decoder uses it to find the index from the end.
  put_le32(s, static_cast<std::uint32_t>((footer - index) / 4 - 1));
  s.push_back(0x00);
  s.push_back(check);
  Bytes crc;
  put_le32(crc, lzma_crc32(s.data() + footer, 6, 0));
  // The footer's CRC32 stands before the six bytes it covers, so it is computed once they exist
  // and then inserted in front of them.
  s.insert(s.begin() + static_cast<std::ptrdiff_t>(footer), crc.begin(), crc.end());
  s.push_back('Y');
  s.push_back('Z');
  return s;
}

const std::string text = "The sample firmware keeps its state in the non-volatile area.\n";

using Result = XzDecodeResult;

Result decode(const Bytes& stream, std::uint32_t capacity = 16 * platform::page_size()) {
  return decode_in_scratch(stream, capacity);
}

// make_stream names the ARM filters but never applies their encoding. The text still comes back
// unchanged because it is plain ASCII, which holds none of the branch instructions those filters
// rewrite.
TEST(XzDecoder, AcceptsLzma2AloneOrAfterOneArmFilter) {
  struct Case {
    const char* name;
    Bytes stream;
    std::string decoded;
  };
  Bytes padded = make_stream(check_crc32, {{{lzma2}, text}});
  // Two groups of four zeros, which the decoder strips before it looks for the footer.
  padded.insert(padded.end(), 8, 0);
  const std::vector<Case> cases = {
      {"LZMA2, CRC32", make_stream(check_crc32, {{{lzma2}, text}}), text},
      {"LZMA2, no check", make_stream(check_none, {{{lzma2}, text}}), text},
      {"ARM", make_stream(check_crc32, {{{arm, lzma2}, text}}), text},
      {"ARM-Thumb", make_stream(check_none, {{{arm_thumb, lzma2}, text}}), text},
      {"several blocks", make_stream(check_crc32, {{{lzma2}, text, true}, {{arm, lzma2}, "x"}, {{arm_thumb, lzma2}, text}}),
       text + "x" + text},
      {"no blocks", make_stream(check_crc32, {}), ""},
      {"empty block", make_stream(check_crc32, {{{arm, lzma2}, ""}}), ""},
      {"stream padding", padded, text},
  };
  for (const Case& c : cases) {
    const Result r = decode(c.stream);
    EXPECT_TRUE(r.ok) << c.name;
    EXPECT_EQ(r.output, c.decoded) << c.name;
  }
}

TEST(XzDecoder, DecodesCompressedData) {
  // "firmware section " forty times, compressed with ARM-Thumb + LZMA2 and a CRC32 check.
  const Bytes stream = {
      0xfd, 0x37, 0x7a, 0x58, 0x5a, 0x00, 0x00, 0x01, 0x69, 0x22, 0xde, 0x36, 0x02, 0x01, 0x08, 0x00, 0x21, 0x01,
      0x16, 0x00, 0x76, 0x46, 0xf7, 0x68, 0xe0, 0x02, 0xa7, 0x00, 0x1c, 0x5d, 0x00, 0x33, 0x1a, 0x4a, 0xab, 0x8e,
      0x77, 0xd7, 0xeb, 0x72, 0x52, 0x79, 0xfd, 0xc7, 0xae, 0x17, 0x26, 0x50, 0xaa, 0x07, 0x82, 0xa3, 0xbf, 0x71,
      0x62, 0xeb, 0xa8, 0x00, 0x00, 0x00, 0x22, 0xd8, 0xd0, 0xd6, 0x00, 0x01, 0x34, 0xa8, 0x05, 0x00, 0x00, 0x00,
      0x03, 0xb5, 0x37, 0x2b, 0x3e, 0x30, 0x0d, 0x8b, 0x02, 0x00, 0x00, 0x00, 0x00, 0x01, 0x59, 0x5a};
  // Forty times 17 characters makes 680 bytes, far more than the stream holds, so this exercises
  // matches that stored chunks never produce.
  std::string expected;
  for (int i = 0; i < 40; ++i) expected += "firmware section ";
  const Result r = decode(stream);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.output, expected);
}

TEST(XzDecoder, RefusesOtherFiltersChecksAndLayouts) {
  // The decoder takes footer and index from the second stream but starts at the first one's block.
  // That block fits the record and decodes, yet it ends short of the index, so the stream is
  // refused after output was already written; `produced` must still be 0.
  Bytes two_streams = make_stream(check_crc32, {{{lzma2}, text}});
  const Bytes second = make_stream(check_crc32, {{{lzma2}, text}});
  two_streams.insert(two_streams.end(), second.begin(), second.end());
  Bytes odd_padding = make_stream(check_crc32, {{{lzma2}, text}});
  // Two zeros do not make a group of four, so they are not stripped and the length is no longer a
  // multiple of four.
  odd_padding.insert(odd_padding.end(), 2, 0);
  // Even a start offset of zero is refused, because the ARM filters must have no properties at
  // all. A filter foreign to the decoder must also be caught when earlier blocks have decoded.
  const std::vector<std::pair<const char*, Bytes>> cases = {
      {"x86", make_stream(check_crc32, {{{x86, lzma2}, text}})},
      {"PowerPC", make_stream(check_crc32, {{{powerpc, lzma2}, text}})},
      {"IA-64", make_stream(check_crc32, {{{ia64, lzma2}, text}})},
      {"SPARC", make_stream(check_crc32, {{{sparc, lzma2}, text}})},
      {"delta", make_stream(check_crc32, {{{delta, lzma2}, text}})},
      {"ARM with a start offset", make_stream(check_crc32, {{{{0x07, {0x10, 0, 0, 0}}, lzma2}, text}})},
      {"ARM with a zero start offset", make_stream(check_crc32, {{{{0x07, {0, 0, 0, 0}}, lzma2}, text}})},
      {"two BCJ filters", make_stream(check_crc32, {{{arm, arm_thumb, lzma2}, text}})},
      {"LZMA2 not last", make_stream(check_crc32, {{{lzma2, arm}, text}})},
      {"x86 in a later block", make_stream(check_crc32, {{{lzma2}, text}, {{arm, lzma2}, text}, {{x86, lzma2}, text}})},
      {"CRC64", make_stream(check_crc64, {{{lzma2}, text}})},
      {"SHA-256", make_stream(check_sha256, {{{lzma2}, text}})},
      {"check type 2", make_stream(0x02, {{{lzma2}, text}})},
      {"two streams", two_streams},
      {"padding not in fours", odd_padding},
      {"empty", {}},
  };
  for (const auto& [name, stream] : cases) {
    const Result r = decode(stream);
    EXPECT_FALSE(r.ok) << name;
    EXPECT_EQ(r.produced, 0u) << name;
  }
}

// Without a check, only the sizes tell that a block is not what the header
// and the index say.
TEST(XzDecoder, RefusesSizesThatDisagreeWithTheBlock) {
  // The header cases fail on a comparison before anything is decoded: the compressed size must
  // equal the 66 bytes between block header and padding, the uncompressed size the index's 62. The
  // index cases leave the sizes out of the header, so only the decoded data can show the error.
  const std::vector<std::pair<const char*, Block>> cases = {
      {"header: one compressed byte more", {{lzma2}, text, true, 1, 0, 0}},
      {"header: one compressed byte less", {{lzma2}, text, true, -1, 0, 0}},
      {"header: one uncompressed byte more", {{lzma2}, text, true, 0, 1, 0}},
      {"header: one uncompressed byte less", {{lzma2}, text, true, 0, -1, 0}},
      {"index: one uncompressed byte more", {{lzma2}, text, false, 0, 0, 1}},
      {"index: one uncompressed byte less", {{lzma2}, text, false, 0, 0, -1}},
  };
  for (const auto& [name, block] : cases) {
    const Result r = decode(make_stream(check_none, {block}));
    EXPECT_FALSE(r.ok) << name;
    EXPECT_EQ(r.produced, 0u) << name;
  }
}

TEST(XzDecoder, RefusesEveryTruncationAndEveryCorruptedByte) {
  const Bytes stream = make_stream(check_crc32, {{{lzma2}, text, true}, {{arm, lzma2}, text}});
  // The intact stream must decode first, or the refusals below would prove nothing.
  ASSERT_TRUE(decode(stream).ok);
  for (std::size_t length = 0; length < stream.size(); ++length) {
    EXPECT_FALSE(decode(Bytes(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(length))).ok) << length;
  }
  for (std::size_t at = 0; at < stream.size(); ++at) {
    Bytes corrupt = stream;
    // Flips four bits, so the byte always changes; a zero padding byte becomes 0x55 and has to be
    // noticed as well.
    corrupt[at] ^= 0x55;
    const Result r = decode(corrupt);
    EXPECT_FALSE(r.ok) << at;
    EXPECT_EQ(r.produced, 0u) << at;
  }
}

TEST(XzDecoder, OutputMustFitTheCapacity) {
  const std::uint32_t page = platform::page_size();
  // One byte over a page, so the block's stated size exceeds the first capacity and is refused
  // before decoding, while two pages hold it.
  const std::string data(page + 1, 'z');
  const Bytes stream = make_stream(check_crc32, {{{lzma2}, data}});
  const Result small = decode(stream, page);
  EXPECT_FALSE(small.ok);
  EXPECT_EQ(small.produced, 0u);
  const Result larger = decode(stream, 2 * page);
  EXPECT_TRUE(larger.ok);
  EXPECT_EQ(larger.output, data);

  // Exactly full is enough.
  const Bytes exact = make_stream(check_none, {{{lzma2}, std::string(page, 'q')}});
  EXPECT_TRUE(decode(exact, page).ok);
}

// Returns nothing when the file cannot be opened, which is how the test below notices that the
// folder is absent and skips itself.
Bytes read_file(const std::string& path) {
  Bytes out;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return out;
  std::uint8_t buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) out.insert(out.end(), buffer, buffer + n);
  std::fclose(f);
  return out;
}

// xz-utils' own test streams: every bad one fails, and of the good and
// unsupported ones only those with the runner's checks and filter chains decode.
TEST(XzDecoder, XzUtilsTestFiles) {
  const std::string folder = DEVRUNNER_XZ_TEST_FILES;
  if (read_file(folder + "/good-0-empty.xz").empty()) GTEST_SKIP() << "no xz-utils test files in " << folder;
  const char* accepted[] = {
      "good-0-empty.xz",        "good-0pad-empty.xz",     "good-1-check-none.xz",   "good-1-check-crc32.xz",
      "good-2-lzma2.xz",        "good-1-block_header-1.xz", "good-1-block_header-2.xz", "good-1-block_header-3.xz",
      "good-1-lzma2-1.xz",      "good-1-lzma2-2.xz",      "good-1-lzma2-3.xz",
      "good-1-lzma2-5.xz",
  };
  const char* refused[] = {
      "good-0cat-empty.xz", "good-0catpad-empty.xz", "good-1-check-crc64.xz", "good-1-check-sha256.xz", "good-1-lzma2-4.xz",
      "good-1-3delta-lzma2.xz", "good-1-delta-lzma2.tiff.xz", "good-1-x86-lzma2.xz", "good-1-sparc-lzma2.xz",
      "good-1-arm64-lzma2-1.xz", "good-1-empty-bcj-lzma2.xz", "unsupported-check.xz", "unsupported-block_header.xz",
      "unsupported-filter_flags-1.xz", "unsupported-filter_flags-2.xz", "unsupported-filter_flags-3.xz",
      "bad-0-backward_size.xz", "bad-0-empty-truncated.xz", "bad-0-footer_magic.xz", "bad-0-header_magic.xz",
      "bad-0-nonempty_index.xz", "bad-0cat-alone.xz", "bad-0cat-header_magic.xz", "bad-0catpad-empty.xz",
      "bad-0pad-empty.xz", "bad-1-block_header-1.xz", "bad-1-block_header-2.xz", "bad-1-block_header-3.xz",
      "bad-1-block_header-4.xz", "bad-1-block_header-5.xz", "bad-1-block_header-6.xz", "bad-1-check-crc32.xz",
      "bad-1-check-crc32-2.xz", "bad-1-lzma2-1.xz", "bad-1-lzma2-2.xz", "bad-1-lzma2-3.xz", "bad-1-lzma2-4.xz",
      "bad-1-lzma2-5.xz", "bad-1-lzma2-6.xz", "bad-1-lzma2-7.xz", "bad-1-lzma2-8.xz", "bad-1-lzma2-9.xz",
      "bad-1-lzma2-10.xz", "bad-1-lzma2-11.xz", "bad-1-stream_flags-1.xz", "bad-1-stream_flags-2.xz",
      "bad-1-stream_flags-3.xz", "bad-1-vli-1.xz", "bad-1-vli-2.xz", "bad-2-compressed_data_padding.xz",
      "bad-2-index-1.xz", "bad-2-index-2.xz", "bad-2-index-3.xz", "bad-2-index-4.xz", "bad-2-index-5.xz",
      "bad-3-index-uncomp-overflow.xz",
  };
  for (const char* name : accepted) EXPECT_TRUE(decode(read_file(folder + "/" + name)).ok) << name;
  for (const char* name : refused) EXPECT_FALSE(decode(read_file(folder + "/" + name)).ok) << name;
}

}  // namespace
