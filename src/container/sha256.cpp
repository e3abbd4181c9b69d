/*
 * Computes SHA-256 over byte ranges, in one call or in pieces through a context. Absorbing keeps
 * only a partial block in the context and hands whole blocks to a compression function, which is
 * picked once per process between the portable code here and the one using the processor's SHA
 * extensions. The same call can update a side state from the same message words. A context has to
 * be initialised before absorbing, and finalising uses it up, because the padding overwrites the
 * block buffer and changes the hash words.
 */
#include "sha256.h"

#include <algorithm>
#include <cstring>

#include "byte_order.h"

namespace {

constexpr std::uint32_t kInitialHash[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                           0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

}  // namespace

alignas(16) const std::uint32_t sha256_round_constants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

namespace {

// `n` has to stay within 1..31, since n = 0 would shift a 32-bit value by 32, which is undefined.
// The calls here pass constants from 2 to 25.
inline std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

void compress_block(std::uint32_t h[8], const std::uint32_t block_words[16]) {
  std::uint32_t w[64];
  std::memcpy(w, block_words, 16 * sizeof(std::uint32_t));
  // Each new word depends on four earlier ones, so the schedule is filled in ascending order:
  // w[16] comes from w[0], w[1], w[9] and w[14].
  for (int t = 16; t < 64; ++t) {
    const std::uint32_t s0 = rotr(w[t - 15], 7) ^ rotr(w[t - 15], 18) ^ (w[t - 15] >> 3);
    const std::uint32_t s1 = rotr(w[t - 2], 17) ^ rotr(w[t - 2], 19) ^ (w[t - 2] >> 10);
    w[t] = w[t - 16] + s0 + w[t - 7] + s1;
  }
  std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], k = h[7];
  for (int t = 0; t < 64; ++t) {
    const std::uint32_t t1 = k + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) +
                             sha256_round_constants[t] + w[t];
    const std::uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
    // The order of these moves matters: each variable takes its neighbour's old value, so `k` goes
    // first and `a` last, and `e` needs `d` before `d` is replaced.
    k = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  h[0] += a;
  h[1] += b;
  h[2] += c;
  h[3] += d;
  h[4] += e;
  h[5] += f;
  h[6] += g;
  h[7] += k;
}

// The side state is worked on as a local copy and stored back once after the last block. With
// `keyed` false `side` is not touched, so it may be null.
template <bool keyed>
void compress_blocks_portable(std::uint32_t h[8], Sha256SideState* side, const std::uint8_t* blocks,
                              std::size_t block_count) {
  Sha256SideState st{};
  if constexpr (keyed) st = *side;
  for (std::size_t i = 0; i < block_count; ++i, blocks += 64) {
    std::uint32_t words[16];
    for (int j = 0; j < 16; ++j) words[j] = read_be32(blocks, 4 * j);
    compress_block(h, words);
    if constexpr (keyed) {
      for (int j = 0; j < 16; j += 2) sha256_side_mix(st, words[j], words[j + 1]);
    }
  }
  if constexpr (keyed) *side = st;
}

using CompressFunction = void (*)(std::uint32_t*, Sha256SideState*, const std::uint8_t*, std::size_t);

CompressFunction chosen_compress() {
  // A function-local static is initialised once, even with several threads calling, so the
  // processor is queried on the first call only.
  static const CompressFunction chosen =
      sha256_x86_supported() ? sha256_compress_x86 : sha256_compress_portable;
  return chosen;
}

void add_bits(Sha256Context& context, std::uint64_t byte_count) {
  // Joining the halves carries between them: low 0xFFFFFE00 plus 64 bytes (512 bits) gives low 0
  // and high one more.
  std::uint64_t bits = (std::uint64_t{context.bit_count_high} << 32 | context.bit_count_low) +
                       byte_count * 8;
  context.bit_count_low = static_cast<std::uint32_t>(bits);
  context.bit_count_high = static_cast<std::uint32_t>(bits >> 32);
}

}  // namespace

void sha256_compress_portable(std::uint32_t h[8], Sha256SideState* side, const std::uint8_t* blocks,
                              std::size_t block_count) {
  if (side != nullptr && side->d != 0) {
    compress_blocks_portable<true>(h, side, blocks, block_count);
  } else {
    compress_blocks_portable<false>(h, nullptr, blocks, block_count);
  }
}

void sha256_compress(std::uint32_t h[8], Sha256SideState* side, const std::uint8_t* blocks,
                     std::size_t block_count) {
  chosen_compress()(h, side, blocks, block_count);
}

void sha256_init(Sha256Context& context) {
  // This clears the side state too, so a caller wanting the side mixing has to fill it in after
  // this call.
  context = Sha256Context{};
  std::memcpy(context.h, kInitialHash, sizeof kInitialHash);
}

void sha256_absorb(Sha256Context& context, const std::uint8_t* bytes, std::size_t length) {
  if (length == 0) return;
  if (context.fill != 0) {
    // With 10 bytes waiting and 200 arriving, 54 complete the block, 128 of the other 146 are
    // compressed in place, and 18 stay in the buffer.
    const std::size_t take = std::min<std::size_t>(64 - context.fill, length);
    std::memcpy(context.block + context.fill, bytes, take);
    context.fill += static_cast<std::uint32_t>(take);
    bytes += take;
    length -= take;
    if (context.fill < 64) return;
    sha256_compress(context.h, &context.side, context.block, 1);
    add_bits(context, 64);
    context.fill = 0;
  }
  // Whole blocks straight from the caller's bytes: no copy through the buffer.
  const std::size_t whole = length / 64;
  if (whole != 0) {
    sha256_compress(context.h, &context.side, bytes, whole);
    add_bits(context, whole * 64);
    bytes += whole * 64;
    length -= whole * 64;
  }
  std::memcpy(context.block, bytes, length);
  context.fill = static_cast<std::uint32_t>(length);
}

void sha256_final(Sha256Context& context, std::uint8_t out[32]) {
  // Bytes still in the buffer have not been counted yet, and this has to happen before the padding
  // byte raises `fill`.
  add_bits(context, context.fill);
  const std::uint32_t bits_high = context.bit_count_high;
  const std::uint32_t bits_low = context.bit_count_low;
  std::uint8_t* block = context.block;
  block[context.fill++] = 0x80;
  // The bit count takes the last 8 bytes of a block. With 55 bytes waiting, the 0x80 makes 56 and
  // all fits; with 56 it makes 57, so this block is zero-filled and compressed, and the count goes
  // into another.
  if (context.fill > 56) {
    std::memset(block + context.fill, 0, 64 - context.fill);
    sha256_compress(context.h, &context.side, block, 1);
    context.fill = 0;
  }
  std::memset(block + context.fill, 0, 56 - context.fill);
  write_be32(block, 56, bits_high);
  write_be32(block, 60, bits_low);
  sha256_compress(context.h, &context.side, block, 1);
  for (int i = 0; i < 8; ++i) write_be32(out, 4 * i, context.h[i]);
}

Sha256Digest sha256(const std::uint8_t* bytes, std::size_t length) {
  Sha256Context context;
  sha256_init(context);
  sha256_absorb(context, bytes, length);
  Sha256Digest digest;
  sha256_final(context, digest.data());
  return digest;
}
