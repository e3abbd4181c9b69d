// SHA-256 block compression with the x86 SHA extensions. Each function carries
// its own target attribute, so the file builds in every flavour without
// per-file flags, and the dispatcher only calls it where cpuid says it may.

#include <cpuid.h>
#include <immintrin.h>

#include "byte_order.h"
#include "sha256.h"

#if defined(__i386__)
// 32-bit Windows only promises 4-byte stack alignment; the vector spills need 16.
#define SHA256_X86_ENTRY __attribute__((target("sha,sse4.1,ssse3"), force_align_arg_pointer))
#else
#define SHA256_X86_ENTRY __attribute__((target("sha,sse4.1,ssse3")))
#endif
#define SHA256_X86_INNER __attribute__((target("sha,sse4.1,ssse3"), always_inline)) inline

namespace {

// The side mixing is interleaved with the rounds so that its scalar chain runs
// in the shadow of the SHA unit instead of after it.
template <bool keyed>
SHA256_X86_INNER void compress_blocks(std::uint32_t h[8], Sha256SideState* side,
                                      const std::uint8_t* data, std::size_t block_count) {
  const __m128i byte_swap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  __m128i state0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h));      // DCBA
  __m128i state1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + 4));  // HGFE
  __m128i tmp = _mm_shuffle_epi32(state0, 0xB1);                              // CDAB
  state1 = _mm_shuffle_epi32(state1, 0x1B);                                   // EFGH
  state0 = _mm_alignr_epi8(tmp, state1, 8);                                   // ABEF
  state1 = _mm_blend_epi16(state1, tmp, 0xF0);                                // CDGH

  Sha256SideState st{};
  if constexpr (keyed) st = *side;

  for (std::size_t b = 0; b < block_count; ++b, data += 64) {
    const __m128i abef_saved = state0;
    const __m128i cdgh_saved = state1;
    __m128i m[4];
#pragma GCC unroll 16
    for (int i = 0; i < 16; ++i) {
      if (i < 4) {
        m[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * i)),
                                byte_swap);
      }
      __m128i msg = _mm_add_epi32(
          m[i % 4], _mm_load_si128(reinterpret_cast<const __m128i*>(sha256_round_constants + 4 * i)));
      state1 = _mm_sha256rnds2_epu32(state1, state0, msg);
      if (i >= 3 && i < 15) {
        const __m128i carry = _mm_alignr_epi8(m[i % 4], m[(i + 3) % 4], 4);
        m[(i + 1) % 4] = _mm_sha256msg2_epu32(_mm_add_epi32(m[(i + 1) % 4], carry), m[i % 4]);
      }
      msg = _mm_shuffle_epi32(msg, 0x0E);
      state0 = _mm_sha256rnds2_epu32(state0, state1, msg);
      if (i >= 1 && i < 13) m[(i - 1) % 4] = _mm_sha256msg1_epu32(m[(i - 1) % 4], m[i % 4]);
      if constexpr (keyed) {
        if (i % 2 == 1) {
          const std::uint32_t word = 8 * (i / 2);
          sha256_side_mix(st, read_be32(data, word), read_be32(data, word + 4));
        }
      }
    }
    state0 = _mm_add_epi32(state0, abef_saved);
    state1 = _mm_add_epi32(state1, cdgh_saved);
  }

  if constexpr (keyed) *side = st;

  tmp = _mm_shuffle_epi32(state0, 0x1B);       // FEBA
  state1 = _mm_shuffle_epi32(state1, 0xB1);    // DCHG
  state0 = _mm_blend_epi16(tmp, state1, 0xF0); // DCBA
  state1 = _mm_alignr_epi8(state1, tmp, 8);    // HGFE
  _mm_storeu_si128(reinterpret_cast<__m128i*>(h), state0);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(h + 4), state1);
}

}  // namespace

SHA256_X86_ENTRY void sha256_compress_x86(std::uint32_t h[8], Sha256SideState* side,
                                          const std::uint8_t* blocks, std::size_t block_count) {
  if (side != nullptr && side->d != 0) {
    compress_blocks<true>(h, side, blocks, block_count);
  } else {
    compress_blocks<false>(h, nullptr, blocks, block_count);
  }
}

bool sha256_x86_supported() {
  unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
  const bool has_sse41 = (ecx & bit_SSE4_1) != 0 && (ecx & bit_SSSE3) != 0;
  if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return false;
  return has_sse41 && (ebx & bit_SHA) != 0;
}
