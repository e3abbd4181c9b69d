/*
 * Checks SHA-256 against known digests, against itself with the input cut in two, and the portable
 * compression against the one using SHA extensions. Only the known digests fix the right answer;
 * the other two tests compare two computations with each other, so a mistake common to both sides
 * would not show there. Random data comes from fixed seeds, so a failure can be repeated.
 */
#include "sha256.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

std::string hex(const std::uint8_t* bytes, std::size_t length) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (std::size_t i = 0; i < length; ++i) {
    text += digits[bytes[i] >> 4];
    text += digits[bytes[i] & 15];
  }
  return text;
}

std::vector<std::uint8_t> random_bytes(std::size_t length, std::uint32_t seed) {
  std::mt19937 generator(seed);
  std::vector<std::uint8_t> bytes(length);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(generator());
  return bytes;
}

struct FipsCase {
  std::string message;
  const char* digest;
};

const FipsCase kFipsCases[] = {
    {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    // 56 bytes: the padding spills into an extra block.
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};

TEST(Sha256, FipsVectorsOneShotAndInPieces) {
  for (const auto& c : kFipsCases) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(c.message.data());
    const Sha256Digest one_shot = sha256(bytes, c.message.size());
    EXPECT_EQ(hex(one_shot.data(), 32), c.digest) << "length " << c.message.size();

    // Uneven pieces cross the block buffer in every phase.
    Sha256Context context;
    sha256_init(context);
    std::size_t offset = 0;
    // Piece sizes run 1, 4, 13, 40, 24, 73, 26 and so on. The formula keeps them within 1..97, so
    // the loop always advances, and sizes above 64 also reach the whole-block path. The empty
    // message skips the loop and is finalised with nothing absorbed.
    for (std::size_t piece = 1; offset < c.message.size(); piece = piece * 3 % 97 + 1) {
      const std::size_t take = std::min(piece, c.message.size() - offset);
      sha256_absorb(context, bytes + offset, take);
      offset += take;
    }
    std::uint8_t pieces[32];
    sha256_final(context, pieces);
    EXPECT_EQ(hex(pieces, 32), c.digest) << "length " << c.message.size();
  }
}

TEST(Sha256, PaddingBoundaryLengthsMatchBlockwiseReference) {
  // Lengths around 55/56/64 decide whether the bit count needs its own block;
  // the incremental path must agree with absorbing everything at once.
  const auto data = random_bytes(200, 7);
  // 55 bytes, the 0x80 byte and the 8-byte count fill exactly one block, while 56 need a second.
  // 119 and 120 are the same boundary one block later.
  for (std::size_t length : {55u, 56u, 63u, 64u, 65u, 119u, 120u, 128u}) {
    Sha256Context context;
    sha256_init(context);
    sha256_absorb(context, data.data(), length / 2);
    sha256_absorb(context, data.data() + length / 2, length - length / 2);
    Sha256Digest split;
    sha256_final(context, split.data());
    EXPECT_EQ(split, sha256(data.data(), length)) << "length " << length;
  }
}

TEST(Sha256, ExtensionPathMatchesPortablePath) {
  // Without this check the test would execute instructions the processor does not have.
  if (!sha256_x86_supported()) GTEST_SKIP() << "this processor has no SHA extensions";
  std::mt19937 generator(11);
  // Runs of 0..64 blocks and one of a few MiB, with and without the side state.
  std::vector<std::size_t> block_counts;
  // The remainder can be 0, in which case both paths have to leave the hash words and the side
  // state as they were.
  for (int i = 0; i < 40; ++i) block_counts.push_back(generator() % 65);
  block_counts.push_back(3 * 1024 * 1024 / 64 + 5);
  for (std::size_t blocks : block_counts) {
    const auto data = random_bytes(blocks * 64, static_cast<std::uint32_t>(blocks));
    for (bool keyed : {false, true}) {
      std::uint32_t h_portable[8], h_x86[8];
      // Both paths start from the same random hash words, as the compression accepts any starting
      // value and not just the initial one.
      for (int i = 0; i < 8; ++i) h_portable[i] = h_x86[i] = static_cast<std::uint32_t>(generator());
      // The values fill the members in declaration order, so the last is the step `d`: zero
      // selects plain compression even though the other side words are random.
      Sha256SideState side_portable{static_cast<std::uint32_t>(generator()),
                                    static_cast<std::uint32_t>(generator()),
                                    static_cast<std::uint32_t>(generator()),
                                    static_cast<std::uint32_t>(generator()),
                                    static_cast<std::uint32_t>(generator()),
                                    static_cast<std::uint32_t>(generator()),
                                    static_cast<std::uint32_t>(generator()),
                                    keyed ? 0x9E3779B9u : 0u};
      Sha256SideState side_x86 = side_portable;
      sha256_compress_portable(h_portable, &side_portable, data.data(), blocks);
      sha256_compress_x86(h_x86, &side_x86, data.data(), blocks);
      EXPECT_EQ(hex(reinterpret_cast<std::uint8_t*>(h_portable), 32),
                hex(reinterpret_cast<std::uint8_t*>(h_x86), 32))
          << blocks << " blocks, keyed " << keyed;
      // The struct is eight 32-bit words without padding, so comparing its bytes is exact. In the
      // plain runs this also shows that neither path alters the side state differently.
      EXPECT_EQ(hex(reinterpret_cast<std::uint8_t*>(&side_portable), sizeof side_portable),
                hex(reinterpret_cast<std::uint8_t*>(&side_x86), sizeof side_x86))
          << blocks << " blocks, keyed " << keyed;
    }
  }
}

}  // namespace
