/*
 * Tests the firmware header code from the bottom up: the 16-bit checksum, the verdict on a whole
 * image, the reading of the fields and the address sums. The checksum is compared with known
 * values and with two plain reimplementations. For the verdicts, make_image builds a valid image,
 * a test changes some bytes, and check_firmware_header must answer pass, skip or fail. Because a
 * header change also breaks the header checksum, seal_header has to run again whenever a later
 * check is the one under test.
 */
#include "firmware_header.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <random>
#include <vector>

#include "byte_order.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// The checksum exactly as the format defines it: fold after every addition.
std::uint16_t checksum_step_by_step(const std::uint8_t* p, std::uint32_t n, std::uint16_t seed) {
  std::uint32_t a = seed;
  while (n > 1) {
    a += p[0] + 256u * p[1];
    // One fold per step is enough: two 16-bit values add up to at most 0x1FFFE, which folds to
    // 0xFFFF.
    a = (a & 0xFFFF) + (a >> 16);
    p += 2;
    n -= 2;
  }
  if (n == 1) {
    a += p[0];
    a = (a & 0xFFFF) + (a >> 16);
  }
  return static_cast<std::uint16_t>(~a & 0xFFFF);
}

// RFC 1071 over big-endian words, an odd last byte padded with a zero byte.
std::uint16_t rfc1071(const Bytes& bytes) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < bytes.size(); i += 2) {
    // The first byte of each pair is the high one here, so the result is the byte-swapped form of
    // checksum16's. For 12 34 56 the sum is 0x1234 + 0x5600 = 0x6834, inverted 0x97CB, where
    // checksum16 gives 0xCB97.
    sum += std::uint32_t{bytes[i]} << 8 | (i + 1 < bytes.size() ? bytes[i + 1] : 0);
    sum = (sum & 0xFFFF) + (sum >> 16);
  }
  return static_cast<std::uint16_t>(~sum & 0xFFFF);
}

TEST(Checksum16, KnownValues) {
  struct Case {
    Bytes bytes;
    std::uint16_t seed;
    std::uint16_t expected;
  };
  // In the first case 12 34 is the little-endian word 0x3412, inverted 0xCBED. Seeding with that
  // same 0xCBED gives 0x3412 + 0xCBED = 0xFFFF, which inverts to 0. In the carry case 0xFFFF +
  // 0x0001 = 0x10000 folds to 1, inverted 0xFFFE.
  const Case cases[] = {
      {{0x12, 0x34}, 0, 0xCBED},
      {{0x12, 0x34}, swap16(0xEDCB), 0},  // the stored field 0xEDCB makes it pass
      {{}, 0, 0xFFFF},
      {{}, 0xFFFF, 0},                    // an empty section passes only with 0xFFFF
      {{}, 0x0000, 0xFFFF},
      {{0x12}, 0, 0xFFED},                // odd last byte added on its own
      {{0x12, 0x34, 0x56}, 0, 0xCB97},
      {{0xFF, 0xFF, 0x01, 0x00}, 0, 0xFFFE},  // end-around carry
      {{0x00, 0x00, 0x00, 0x00}, 0, 0xFFFF},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(checksum16(c.bytes.data(), static_cast<std::uint32_t>(c.bytes.size()), c.seed), c.expected)
        << "length " << c.bytes.size() << " seed " << c.seed;
  }
}

TEST(Checksum16, MatchesStepByStepFoldingAndRfc1071) {
  // The fixed seed makes the generator yield the same bytes on each run, so a failure can be
  // repeated.
  std::mt19937 random(7);
  // The lengths reach the different loops of checksum16. Lengths 1 to 3 never enter the eight-byte
  // loop, 64 uses nothing else, and 63 leaves three pairs and a single byte after seven rounds.
  for (std::uint32_t length : {1u, 2u, 3u, 63u, 64u, 65u, 1000u, 4097u, 70001u}) {
    Bytes bytes(length);
    // Extra 0xFF bytes make carries frequent.
    for (auto& b : bytes) b = static_cast<std::uint8_t>(random() % 7 == 0 ? 0xFF : random());
    for (std::uint16_t seed : {0x0000, 0x0001, 0xFFFE, 0xFFFF, 0x8000}) {
      EXPECT_EQ(checksum16(bytes.data(), length, seed), checksum_step_by_step(bytes.data(), length, seed))
          << "length " << length << " seed " << seed;
    }
    // A big-endian field holding the RFC 1071 checksum makes the section pass.
    Bytes field(2);
    write_be16(field.data(), 0, rfc1071(bytes));
    EXPECT_EQ(checksum16(bytes.data(), length, swap16(read_be16(field.data(), 0))), 0) << "length " << length;
  }
}

// A firmware image with valid checksums: header, code, data, non-volatile
// initial contents, and a 65-byte trailer that the header check ignores.
struct ImageParts {
  Bytes code{0x55, 0x89, 0xE5, 0x90, 0xC3};
  Bytes data{0x01, 0x02, 0x03, 0x04};
  Bytes nvol{0xAA, 0xBB};
  std::uint16_t header_length = 200;
};

// The header reader has no field for this checksum, since it is verified only as part of the sum
// over the whole header.
constexpr std::uint32_t header_checksum_at = 6;

void seal_header(Bytes& image, std::uint16_t header_length) {
  // The field lies inside the range being summed, so it must be zero while the checksum is
  // computed.
  write_be16(image.data(), header_checksum_at, 0);
  const std::uint16_t c = checksum16(image.data(), header_length, 0);
  // The low byte goes first because checksum16 reads little-endian words and the field starts at
  // an even offset. The header then sums to 0xFFFF, which checksum16 returns as 0.
  image[header_checksum_at] = static_cast<std::uint8_t>(c);
  image[header_checksum_at + 1] = static_cast<std::uint8_t>(c >> 8);
}

Bytes make_image(const ImageParts& parts) {
  namespace f = header_field;
  // With the default parts the code starts at 200, the data at 205, the non-volatile contents at
  // 209 and the trailer at 211, for a total of 276 bytes.
  const std::uint32_t code_at = parts.header_length;
  const std::uint32_t data_at = code_at + static_cast<std::uint32_t>(parts.code.size());
  const std::uint32_t nvol_at = data_at + static_cast<std::uint32_t>(parts.data.size());
  const std::uint32_t length = nvol_at + static_cast<std::uint32_t>(parts.nvol.size()) + 65;
  // The zero fill also sets the header kind to 0, the accepted one.
  Bytes image(length, 0);
  write_be16(image.data(), f::header_length, parts.header_length);
  write_be16(image.data(), f::header_version, 5);
  write_be32(image.data(), f::image_length, length);
  write_be32(image.data(), f::code_offset, code_at);
  write_be32(image.data(), f::code_length, static_cast<std::uint32_t>(parts.code.size()));
  write_be32(image.data(), f::data_offset, data_at);
  write_be32(image.data(), f::data_length, static_cast<std::uint32_t>(parts.data.size()));
  write_be32(image.data(), f::nvol_init_offset, nvol_at);
  write_be32(image.data(), f::nvol_init_length, static_cast<std::uint32_t>(parts.nvol.size()));
  std::copy(parts.code.begin(), parts.code.end(), image.begin() + code_at);
  std::copy(parts.data.begin(), parts.data.end(), image.begin() + data_at);
  std::copy(parts.nvol.begin(), parts.nvol.end(), image.begin() + nvol_at);
  // The check exchanges the two bytes of the stored field before using it as the seed, so they are
  // exchanged here as well.
  write_be16(image.data(), f::code_checksum, swap16(checksum16(parts.code.data(), static_cast<std::uint32_t>(parts.code.size()), 0)));
  write_be16(image.data(), f::data_checksum, swap16(checksum16(parts.data.data(), static_cast<std::uint32_t>(parts.data.size()), 0)));
  // Sealing comes last because the header checksum covers every field written above, including the
  // two section checksums.
  seal_header(image, parts.header_length);
  return image;
}

HeaderVerdict verdict_of(const Bytes& image) {
  return check_firmware_header(image.data(), static_cast<std::uint32_t>(image.size())).verdict;
}

TEST(CheckFirmwareHeader, VerdictsForChangedImages) {
  namespace f = header_field;
  struct Case {
    const char* name;
    std::function<void(Bytes&)> change;  // applied after the image is sealed
    HeaderVerdict expected;
  };
  const ImageParts parts;
  const std::uint32_t code_at = parts.header_length;
  // The 5 and 4 are the sizes of the default code and data in ImageParts and must change with
  // them.
  const std::uint32_t data_at = code_at + 5;
  const std::uint32_t nvol_at = data_at + 4;
  auto resealed = [&](std::function<void(Bytes&)> change) {
    // The returned function outlives this call, so it holds its own copies of change and parts.
    return [=](Bytes& image) {
      change(image);
      seal_header(image, parts.header_length);
    };
  };
  // Changes without resealed leave the header checksum stale. That is harmless for bytes outside
  // the header, and it is the very point of "header byte", as byte 100 belongs to no field that is
  // read. With code and data both bad the answer is skip, because the code is checked first. The
  // non-volatile contents and the trailer are under no checksum here, so changing them still
  // passes.
  const Case cases[] = {
      {"untouched", [](Bytes&) {}, HeaderVerdict::pass},
      {"kind 1", resealed([](Bytes& i) { i[f::header_kind] = 1; }), HeaderVerdict::skip},
      {"version 4", resealed([](Bytes& i) { write_be16(i.data(), f::header_version, 4); }), HeaderVerdict::skip},
      {"version 6", resealed([](Bytes& i) { write_be16(i.data(), f::header_version, 6); }), HeaderVerdict::skip},
      {"header byte", [](Bytes& i) { i[100] ^= 1; }, HeaderVerdict::skip},
      {"code byte", [=](Bytes& i) { i[code_at + 4] ^= 0x10; }, HeaderVerdict::skip},
      {"data byte", [=](Bytes& i) { i[data_at] ^= 0x10; }, HeaderVerdict::fail},
      {"data byte, code also bad", [=](Bytes& i) { i[data_at] ^= 1; i[code_at] ^= 1; }, HeaderVerdict::skip},
      {"nvol byte", [=](Bytes& i) { i[nvol_at] ^= 0xFF; }, HeaderVerdict::pass},
      {"trailer byte", [](Bytes& i) { i[i.size() - 65] ^= 0xFF; }, HeaderVerdict::pass},
      {"header_length past the image",
       [](Bytes& i) { write_be16(i.data(), f::header_length, static_cast<std::uint16_t>(i.size() + 1)); },
       HeaderVerdict::skip},
      {"code range past the image",
       resealed([](Bytes& i) { write_be32(i.data(), f::code_length, static_cast<std::uint32_t>(i.size())); }),
       HeaderVerdict::skip},
      {"code range wraps",
       resealed([](Bytes& i) { write_be32(i.data(), f::code_offset, 0xFFFFFFF0); }), HeaderVerdict::skip},
      {"data range past the image",
       resealed([](Bytes& i) { write_be32(i.data(), f::data_offset, static_cast<std::uint32_t>(i.size()) - 2); }),
       HeaderVerdict::fail},
      {"empty sections, stored 0xFFFF", resealed([](Bytes& i) {
         write_be32(i.data(), f::code_length, 0);
         write_be32(i.data(), f::data_length, 0);
         // An offset this far out is accepted because an empty section is never read.
         write_be32(i.data(), f::data_offset, 0xFFFFFFFF);
         // With no bytes to add, the sum is the stored value itself, so only 0xFFFF inverts to 0.
         write_be16(i.data(), f::code_checksum, 0xFFFF);
         write_be16(i.data(), f::data_checksum, 0xFFFF);
       }),
       HeaderVerdict::pass},
      {"empty data, stored 0", resealed([](Bytes& i) {
         write_be32(i.data(), f::data_length, 0);
         // A stored 0 leaves the sum at 0, which inverts to 0xFFFF; being the data section, it
         // yields fail and not skip.
         write_be16(i.data(), f::data_checksum, 0);
       }),
       HeaderVerdict::fail},
  };
  for (const Case& c : cases) {
    // Each case starts from a fresh image, so changes do not add up.
    Bytes image = make_image(parts);
    c.change(image);
    EXPECT_EQ(verdict_of(image), c.expected) << c.name;
  }
}

TEST(CheckFirmwareHeader, OddSectionsAndFailMessage) {
  ImageParts parts;
  parts.code = {1, 2, 3, 4, 5, 6, 7};
  parts.data = {0xFE, 0xDC, 0xBA};
  Bytes image = make_image(parts);
  EXPECT_EQ(verdict_of(image), HeaderVerdict::pass);

  // The data starts at 200 + 7 = 207, so its third byte is at 209.
  image[parts.header_length + 7 + 2] ^= 0x01;  // the data section's lone last byte
  const HeaderCheck check = check_firmware_header(image.data(), static_cast<std::uint32_t>(image.size()));
  EXPECT_EQ(check.verdict, HeaderVerdict::fail);
  EXPECT_EQ(std::u16string(check.message), u"Error firmware checksum not ok.");
}

TEST(CheckFirmwareHeader, ImageTooShortForTheHeaderIsSkipped) {
  const Bytes image = make_image({});
  // The image itself stays valid and complete; only the stated length shrinks, down from 193, one
  // byte short of the last field's end.
  for (std::uint32_t length : {0u, 28u, firmware_header_size - 1}) {
    EXPECT_EQ(check_firmware_header(image.data(), length).verdict, HeaderVerdict::skip) << length;
  }
}

TEST(FirmwareHeader, ReadsEveryFieldBigEndianAtItsOffset) {
  Bytes image(firmware_header_size, 0);
  // Offsets are written as plain numbers, not taken from header_field, so a wrong constant there
  // is noticed. No byte value repeats, which exposes a field read from the wrong place or in the
  // wrong byte order.
  const std::pair<std::uint32_t, std::uint32_t> words[] = {
      {24, 0x01020304}, {28, 0x05060708}, {36, 0x090A0B0C}, {48, 0x0D0E0F10}, {122, 0x11121314},
      {130, 0x15161718}, {136, 0x191A1B1C}, {144, 0x1D1E1F20}, {154, 0x21222324}, {174, 0x25262728},
      {178, 0x292A2B2C}, {182, 0x2D2E2F30}, {186, 0x31323334}, {190, 0x35363738}};
  for (auto [offset, value] : words) write_be32(image.data(), offset, value);
  image[0] = 0x7A;
  write_be16(image.data(), 2, 0xA1A2);
  write_be16(image.data(), 4, 0xA3A4);
  write_be16(image.data(), 40, 0xA5A6);
  write_be16(image.data(), 148, 0xA7A8);

  FirmwareHeader h;
  ASSERT_TRUE(read_firmware_header(image.data(), firmware_header_size, h));
  EXPECT_EQ(h.header_kind, 0x7A);
  EXPECT_EQ(h.header_length, 0xA1A2);
  EXPECT_EQ(h.header_version, 0xA3A4);
  EXPECT_EQ(h.code_checksum, 0xA5A6);
  EXPECT_EQ(h.data_checksum, 0xA7A8);
  // The order must follow that of words, as the loop below compares them by index.
  const std::uint32_t read[] = {h.image_length,     h.code_offset,      h.code_length,      h.entry_cell_offset,
                                h.nvol_init_offset, h.nvol_init_length, h.data_offset,      h.data_length,
                                h.scratch_hint,     h.code_ref1_offset, h.code_ref2_offset, h.data_ref_offset,
                                h.nvol_ref_offset,  h.resolver_cell_offset};
  for (std::size_t i = 0; i < std::size(words); ++i) EXPECT_EQ(read[i], words[i].second) << "offset " << words[i].first;
  EXPECT_FALSE(read_firmware_header(image.data(), firmware_header_size - 1, h));
}

TEST(EntryTable, AddsOffsetsToTheirAreaBasesModulo2To32) {
  FirmwareHeader h;
  h.code_ref1_offset = 0x10;
  h.code_ref2_offset = 0xFFFFFFF0;  // wraps
  h.data_ref_offset = 0x20;
  h.nvol_ref_offset = 0x30;
  h.entry_cell_offset = 0x40;
  h.resolver_cell_offset = 0x50;
  // The three bases differ, so an offset added to the wrong area shows up. The wrapping sum
  // 0x10000000 + 0xFFFFFFF0 loses its carry and ends 0x10 below the code base.
  const EntryTable t = compute_entry_table(h, 0x10000000, 0x20000000, 0x30000000);
  EXPECT_EQ(t.code_ref1, 0x10000010u);
  EXPECT_EQ(t.code_ref2, 0x0FFFFFF0u);
  EXPECT_EQ(t.data_ref, 0x20000020u);
  EXPECT_EQ(t.nvol_ref, 0x30000030u);
  EXPECT_EQ(t.entry_cell, 0x10000040u);
  EXPECT_EQ(t.resolver_cell, 0x10000050u);
}

}  // namespace
