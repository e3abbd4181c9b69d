// Our SHA-256 (whichever compression path this processor gets) against
// OpenSSL's on random lengths, one-shot and absorbed in two pieces.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>
#include <vector>

#include "sha256.h"

namespace {

Sha256Digest openssl_sha256(const std::vector<std::uint8_t>& data, std::size_t length) {
  Sha256Digest digest;
  unsigned int digest_length = 0;
  EVP_Digest(data.data(), length, digest.data(), &digest_length, EVP_sha256(), nullptr);
  return digest;
}

TEST(Sha256Openssl, RandomLengthsMatch) {
  // The fixed seed gives the same bytes, lengths and splits on every run.
  std::mt19937 generator(5);
  // The longest input is a whole number of 64-byte blocks plus 17 bytes, so a long direct run is
  // followed by a buffered tail.
  std::vector<std::uint8_t> data(3 * 1024 * 1024 + 17);
  for (auto& b : data) b = static_cast<std::uint8_t>(generator());
  std::vector<std::size_t> lengths = {0, data.size()};
  for (int i = 0; i < 300; ++i) lengths.push_back(generator() % 4097);
  for (std::size_t length : lengths) {
    const Sha256Digest expected = openssl_sha256(data, length);
    EXPECT_EQ(sha256(data.data(), length), expected) << "length " << length;

    // Length 0 is handled apart because the remainder would divide by zero. Otherwise the split
    // lies below the length, so the second piece holds at least one byte.
    const std::size_t split = length == 0 ? 0 : generator() % length;
    Sha256Context context;
    sha256_init(context);
    sha256_absorb(context, data.data(), split);
    sha256_absorb(context, data.data() + split, length - split);
    Sha256Digest pieces;
    sha256_final(context, pieces.data());
    EXPECT_EQ(pieces, expected) << "length " << length << " split at " << split;
  }
}

}  // namespace
