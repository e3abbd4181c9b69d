#include "crc32.h"

#include <array>

#include "vector_path.h"

#if defined(__i386__) || defined(__x86_64__)
#include <immintrin.h>
#define CRC32_CLMUL 1
// Carry-less multiplication, used only where CPUID reports it; the 32-bit
// runners are built without it. 32-bit Windows keeps a 4-byte-aligned stack.
#if defined(__i386__)
#define CLMUL_FUNCTION __attribute__((target("pclmul,sse2"), force_align_arg_pointer))
#else
#define CLMUL_FUNCTION __attribute__((target("pclmul,sse2")))
#endif
#define CLMUL_INNER __attribute__((target("pclmul,sse2"), always_inline)) inline
#endif

namespace {

constexpr std::uint32_t polynomial = 0xEDB88320;
constexpr int slices = 8;

using Tables = std::array<std::array<std::uint32_t, 256>, slices>;

// Table k holds the CRC of a byte followed by k zero bytes, so that eight
// input bytes fold into the checksum with eight independent lookups.
constexpr Tables make_tables() {
  Tables t{};
  for (std::uint32_t byte = 0; byte < 256; ++byte) {
    std::uint32_t crc = byte;
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (polynomial & (0 - (crc & 1)));
    t[0][byte] = crc;
  }
  for (int k = 1; k < slices; ++k) {
    for (std::uint32_t byte = 0; byte < 256; ++byte) t[k][byte] = (t[k - 1][byte] >> 8) ^ t[0][t[k - 1][byte] & 0xFF];
  }
  return t;
}

constexpr Tables tables = make_tables();

std::uint32_t load_le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

std::uint32_t fold_byte(std::uint32_t crc, std::uint8_t byte) { return (crc >> 8) ^ tables[0][(crc ^ byte) & 0xFF]; }

#if CRC32_CLMUL
// Folding with carry-less multiplication: four 128-bit lanes run over the
// input 64 bytes at a time, each folded forward by x^(512±64) mod P, then
// into one lane, then from 128 bits down to 32 by a Barrett reduction. The
// constants are those powers of x modulo the reflected polynomial, bit-reversed
// (as the reflected CRC needs), with P itself and its Barrett quotient.
// Takes and returns the running register (not inverted); `size` is at least 64
// and a multiple of 16.
CLMUL_INNER __m128i load(const std::uint8_t* at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at)); }

// `lane` moved forward by the distance `by` stands for, added to `next`.
CLMUL_INNER __m128i fold(__m128i lane, __m128i by, __m128i next) {
  return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(lane, by, 0x00), _mm_clmulepi64_si128(lane, by, 0x11)),
                       next);
}

CLMUL_FUNCTION std::uint32_t fold_clmul(const std::uint8_t* data, std::size_t size, std::uint32_t crc) {
  const __m128i by_512 = _mm_set_epi64x(0x01c6e41596, 0x0154442bd4);
  const __m128i by_128 = _mm_set_epi64x(0x00ccaa009e, 0x01751997d0);
  const __m128i by_64 = _mm_set_epi64x(0, 0x0163cd6124);
  const __m128i barrett = _mm_set_epi64x(0x01f7011641, 0x01db710641);
  const __m128i low_words = _mm_setr_epi32(-1, 0, -1, 0);
  __m128i x1 = _mm_xor_si128(load(data), _mm_cvtsi32_si128(static_cast<int>(crc)));
  __m128i x2 = load(data + 16), x3 = load(data + 32), x4 = load(data + 48);
  for (data += 64, size -= 64; size >= 64; data += 64, size -= 64) {
    x1 = fold(x1, by_512, load(data));
    x2 = fold(x2, by_512, load(data + 16));
    x3 = fold(x3, by_512, load(data + 32));
    x4 = fold(x4, by_512, load(data + 48));
  }
  x1 = fold(fold(fold(x1, by_128, x2), by_128, x3), by_128, x4);
  for (; size >= 16; data += 16, size -= 16) x1 = fold(x1, by_128, load(data));

  // 128 bits to 64, then to 32.
  x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), _mm_clmulepi64_si128(x1, by_128, 0x10));
  x1 = _mm_xor_si128(_mm_srli_si128(x1, 4), _mm_clmulepi64_si128(_mm_and_si128(x1, low_words), by_64, 0x00));
  __m128i q = _mm_clmulepi64_si128(_mm_and_si128(x1, low_words), barrett, 0x10);
  q = _mm_clmulepi64_si128(_mm_and_si128(q, low_words), barrett, 0x00);
  return static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(_mm_xor_si128(x1, q), 4)));
}
#endif

}  // namespace

std::uint32_t crc32(const std::uint8_t* data, std::size_t size, std::uint32_t crc) {
  crc = ~crc;
#if CRC32_CLMUL
  if (size >= 64 && clmul_active()) {
    const std::size_t folded = size & ~std::size_t{15};
    crc = fold_clmul(data, folded, crc);
    data += folded;
    size -= folded;
  }
#endif
  for (; size >= slices; data += slices, size -= slices) {
    const std::uint32_t low = load_le32(data) ^ crc;
    const std::uint32_t high = load_le32(data + 4);
    crc = tables[7][low & 0xFF] ^ tables[6][(low >> 8) & 0xFF] ^ tables[5][(low >> 16) & 0xFF] ^ tables[4][low >> 24] ^
          tables[3][high & 0xFF] ^ tables[2][(high >> 8) & 0xFF] ^ tables[1][(high >> 16) & 0xFF] ^
          tables[0][high >> 24];
  }
  for (; size > 0; --size) crc = fold_byte(crc, *data++);
  return ~crc;
}
