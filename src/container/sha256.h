#pragma once
// FIPS 180-4 SHA-256, incremental, over bytes in place. The block compression
// is callable on its own because the keyed digest shares it: a context whose
// side-state step `d` is non-zero also runs the keyed digest's side mixing on
// every block it compresses (see keyed_digest.h); `d` = 0 is plain SHA-256.

#include <array>
#include <cstddef>
#include <cstdint>

using Sha256Digest = std::array<std::uint8_t, 32>;

// The keyed digest's running tag (y, z), side key (k0..k3), running sum (s)
// and step (d).
struct Sha256SideState {
  std::uint32_t y = 0, z = 0;
  std::uint32_t k0 = 0, k1 = 0, k2 = 0, k3 = 0;
  std::uint32_t s = 0;
  std::uint32_t d = 0;
};

struct Sha256Context {
  std::uint32_t bit_count_low = 0;
  std::uint32_t bit_count_high = 0;
  std::uint32_t h[8] = {};
  std::uint32_t fill = 0;  // bytes waiting in `block`, 0..63
  std::uint8_t block[64] = {};
  Sha256SideState side;
};

void sha256_init(Sha256Context& context);
void sha256_absorb(Sha256Context& context, const std::uint8_t* bytes, std::size_t length);
// Pads, compresses the last block(s) and writes the digest; the context is spent.
void sha256_final(Sha256Context& context, std::uint8_t out[32]);
Sha256Digest sha256(const std::uint8_t* bytes, std::size_t length);

// Compresses `block_count` consecutive 64-byte blocks into `h`, on the fastest
// path this processor has (chosen once). With `side` non-null and side->d
// non-zero, each block also goes through the side mixing.
void sha256_compress(std::uint32_t h[8], Sha256SideState* side, const std::uint8_t* blocks,
                     std::size_t block_count);

// The two compression paths, exposed so that tests can hold them against each
// other whatever path the dispatcher picks here.
void sha256_compress_portable(std::uint32_t h[8], Sha256SideState* side,
                              const std::uint8_t* blocks, std::size_t block_count);
// Only on processors for which sha256_x86_supported() is true.
void sha256_compress_x86(std::uint32_t h[8], Sha256SideState* side, const std::uint8_t* blocks,
                         std::size_t block_count);
bool sha256_x86_supported();

// K0..K63.
alignas(16) extern const std::uint32_t sha256_round_constants[64];

// One step of the side mixing over the block words w_even, w_odd.
inline void sha256_side_mix(Sha256SideState& st, std::uint32_t w_even, std::uint32_t w_odd) {
  st.y += w_even;
  st.z += w_odd;
  st.s += st.d;
  st.y += ((st.z << 4) + st.k0) ^ (st.z + st.s) ^ ((st.z >> 5) + st.k1);
  st.z += ((st.y << 4) + st.k2) ^ (st.y + st.s) ^ ((st.y >> 5) + st.k3);
}
