/*
 * Checks the digest against a second, plainer implementation, then pins single properties of its
 * output. digest_of drives the real calls in their required order with one absorb, while Model
 * does the tag arithmetic itself and borrows the portable SHA-256 compression for the hash half.
 * The later tests cover ranges shorter than a block, the ignored tail, and which key bytes reach
 * which half of the output.
 */
#include "keyed_digest.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <random>
#include <vector>

#include "byte_order.h"
#include "runner_keys.h"

namespace {

using Result = std::array<std::uint8_t, 40>;

// The C++ standard fixes the sequence of std::mt19937, so a seed gives the same bytes on every
// run; each byte is the low 8 bits of one output.
std::vector<std::uint8_t> random_bytes(std::size_t length, std::uint32_t seed) {
  std::mt19937 generator(seed);
  std::vector<std::uint8_t> bytes(length);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(generator());
  return bytes;
}

// A null key skips set_key, which leaves the built-in side key in force.
Result digest_of(const std::uint8_t* key, const std::vector<std::uint8_t>& range) {
  KeyedDigest context;
  keyed_digest_init(context);
  if (key != nullptr) keyed_digest_set_key(context, key);
  keyed_digest_absorb(context, range.data(), range.size());
  Result out;
  keyed_digest_final(context, out.data());
  return out;
}

// A plain, block-at-a-time model of the digest, written out independently of
// the optimised paths.
struct Model {
  std::uint32_t h[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                        0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  std::uint32_t k0 = runner_keys::side_key[0], k1 = runner_keys::side_key[1];
  std::uint32_t k2 = runner_keys::side_key[2], k3 = runner_keys::side_key[3];
  std::uint32_t y = runner_keys::side_key[4], z = runner_keys::side_key[5];
  std::uint32_t s = runner_keys::side_key[6];
  static constexpr std::uint32_t d = 0x9E3779B9;

  // Z is updated from the new Y, so the two lines cannot be swapped. The caller must already have
  // advanced S.
  void round() {
    y += ((z << 4) + k0) ^ (z + s) ^ ((z >> 5) + k1);
    z += ((y << 4) + k2) ^ (y + s) ^ ((y >> 5) + k3);
  }
  // The compression gets a null side state, so the loop mixes the tag: words 0 and 1 go into Y and
  // Z, then 2 and 3, up to 14 and 15, with one round per pair. That is 8 rounds a block, so S
  // grows by 8 * d.
  void block(const std::uint8_t* p) {
    sha256_compress_portable(h, nullptr, p, 1);
    for (int j = 0; j < 16; j += 2) {
      y += read_be32(p, 4 * j);
      z += read_be32(p, 4 * j + 4);
      s += d;
      round();
    }
  }
  // Changes the members as it goes, so each run needs a fresh Model.
  Result run(const std::uint8_t* key, const std::vector<std::uint8_t>& range) {
    if (key != nullptr) {
      block(key);
      k0 = read_be32(key, 0), k1 = read_be32(key, 4), k2 = read_be32(key, 8), k3 = read_be32(key, 12);
      y = read_be32(key, 16), z = read_be32(key, 20), s = read_be32(key, 24);
    }
    // A 65-byte range gives one block, at 0, since 64 + 64 > 65; 63 bytes give none.
    for (std::size_t i = 0; i + 64 <= range.size(); i += 64) block(range.data() + i);
    Result out;
    for (int i = 0; i < 8; ++i) write_be32(out.data(), 4 * i, h[i]);
    for (int i = 0; i < 32; ++i) {
      s += d;
      round();
    }
    write_be32(out.data(), 32, y);
    write_be32(out.data(), 36, z);
    return out;
  }
};

TEST(KeyedDigest, MatchesModelWithAndWithoutKeyInAnyPieces) {
  const auto key = random_bytes(64, 1);
  for (std::size_t length : {0u, 1u, 63u, 64u, 65u, 1000u, 4096u, 70001u}) {
    const auto range = random_bytes(length, static_cast<std::uint32_t>(length) + 2);
    for (const std::uint8_t* k : {static_cast<const std::uint8_t*>(nullptr), key.data()}) {
      const Result expected = Model{}.run(k, range);
      EXPECT_EQ(digest_of(k, range), expected) << "length " << length << ", key " << (k != nullptr);

      KeyedDigest context;
      keyed_digest_init(context);
      if (k != nullptr) keyed_digest_set_key(context, k);
      // Piece sizes go 5, 36, 122, 69 and so on, within 1 to 131, so pieces end inside blocks and
      // some span a whole one. The + 1 keeps a piece from being 0, which would leave the offset
      // where it is for good.
      for (std::size_t offset = 0, piece = 5; offset < range.size(); piece = piece * 7 % 131 + 1) {
        const std::size_t take = std::min(piece, range.size() - offset);
        keyed_digest_absorb(context, range.data() + offset, take);
        offset += take;
      }
      Result pieces;
      keyed_digest_final(context, pieces.data());
      EXPECT_EQ(pieces, expected) << "in pieces, length " << length << ", key " << (k != nullptr);
    }
  }
}

TEST(KeyedDigest, ShortRangeWithoutKeyGivesInitialHashAndFixedTag) {
  // No block is compressed, so the tag is the built-in Y and Z after the 32 final rounds alone.
  const Result empty = digest_of(nullptr, {});
  const std::uint8_t initial_hash[32] = {
      0x6a, 0x09, 0xe6, 0x67, 0xbb, 0x67, 0xae, 0x85, 0x3c, 0x6e, 0xf3, 0x72, 0xa5, 0x4f, 0xf5, 0x3a,
      0x51, 0x0e, 0x52, 0x7f, 0x9b, 0x05, 0x68, 0x8c, 0x1f, 0x83, 0xd9, 0xab, 0x5b, 0xe0, 0xcd, 0x19};
  EXPECT_EQ(0, std::memcmp(empty.data(), initial_hash, 32));
  for (std::size_t length : {1u, 32u, 63u}) {
    EXPECT_EQ(digest_of(nullptr, random_bytes(length, 9)), empty) << "length " << length;
  }
}

TEST(KeyedDigest, BytesAfterLastWholeBlockHaveNoEffect) {
  const auto key = random_bytes(64, 3);
  auto range = random_bytes(64 * 5 + 40, 4);
  for (const std::uint8_t* k : {static_cast<const std::uint8_t*>(nullptr), key.data()}) {
    const Result before = digest_of(k, range);
    auto changed = range;
    for (std::size_t i = 64 * 5; i < changed.size(); ++i) changed[i] ^= 0xA5;
    EXPECT_EQ(digest_of(k, changed), before);
    changed[64 * 5 - 1] ^= 1;  // the last byte of the last whole block does count
    const Result after = digest_of(k, changed);
    EXPECT_NE(0, std::memcmp(after.data(), before.data(), 32));
    // Byte 319 is the low byte of word 15, which is added to Z before the block's last round, so
    // the tag changes too.
    EXPECT_NE(0, std::memcmp(after.data() + 32, before.data() + 32, 8));
  }
}

TEST(KeyedDigest, KeyBlockFeedsTheHashAndReplacesTheSideKey) {
  const auto key = random_bytes(64, 5);
  const auto range = random_bytes(64 * 3, 6);
  const Result keyed = digest_of(key.data(), range);

  // Bytes 0..31: chaining value over the key block, then the range's blocks.
  std::vector<std::uint8_t> joined(key);
  joined.insert(joined.end(), range.begin(), range.end());
  std::uint32_t h[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                        0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  // 256 bytes make 4 blocks: the key, then three of the range.
  sha256_compress_portable(h, nullptr, joined.data(), joined.size() / 64);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(read_be32(keyed.data(), 4 * i), h[i]) << "word " << i;

  // Key bytes 28..63 reach the hash only; the key block's own mixing is
  // overwritten, so they leave the tag alone. Bytes 0..27 set the side key.
  auto late = key;
  late[40] ^= 1;
  const Result late_changed = digest_of(late.data(), range);
  EXPECT_NE(0, std::memcmp(late_changed.data(), keyed.data(), 32));
  EXPECT_EQ(0, std::memcmp(late_changed.data() + 32, keyed.data() + 32, 8));
  // These bytes fall in K0, K3, Y and S in turn.
  for (std::size_t byte : {0u, 15u, 19u, 27u}) {
    auto early = key;
    early[byte] ^= 1;
    EXPECT_NE(0, std::memcmp(digest_of(early.data(), range).data() + 32, keyed.data() + 32, 8))
        << "key byte " << byte;
  }
}

}  // namespace
