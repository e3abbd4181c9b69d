/* Stores of every kind that firmware compiled with GCC makes, for the test
 * that sets the store decoder against a reference decoder
 * (x86_store_reference_test.cpp). It is compiled as firmware is, -m32 -O2,
 * once plain and once each with -mavx, -mavx2 and -mavx512f; the functions
 * with a target of their own add instructions that a compiler emits only
 * when told the processor has them. Nothing here runs. */
#include <x86intrin.h>
#include <stdint.h>

#define STORE_FORM __attribute__((noinline, noipa))

typedef struct {
  uint8_t byte;
  uint16_t half;
  uint32_t word;
  uint64_t wide;
  float single;
  double real;
  long double extended;
} Record;

STORE_FORM void integers(Record* r, uint32_t value) {
  r->byte = (uint8_t)value;
  r->half = (uint16_t)value;
  r->word = value;
  r->wide = value * 3ull;
  r->byte = 7;
  r->half = 0x1234;
  r->word = 0x12345678;
}

/* One operation each, so that the compiler makes it on memory. */
#define UPDATE(name, type, statement) \
  STORE_FORM void name(type* p, type value, unsigned shift) { \
    (void)value;                                                 \
    (void)shift;                                                 \
    statement;                                                   \
  }
UPDATE(add_word, uint32_t, *p += value)
UPDATE(add_half, uint16_t, *p += value)
UPDATE(subtract_immediate, uint32_t, *p -= 3)
UPDATE(or_byte, uint8_t, *p |= value)
UPDATE(and_immediate, uint32_t, *p &= 0xF0F0)
UPDATE(xor_byte_immediate, uint8_t, *p ^= 0x5A)
UPDATE(shift_left, uint32_t, *p <<= shift)
UPDATE(shift_right_half, uint16_t, *p >>= 3)
UPDATE(rotate, uint32_t, *p = *p >> shift | *p << (32 - shift))
UPDATE(increment, uint32_t, ++*p)
UPDATE(decrement_half, uint16_t, --*p)
UPDATE(complement, uint32_t, *p = ~*p)
UPDATE(negate, uint32_t, *p = -*p)
UPDATE(add_wide, uint64_t, *p += value)
UPDATE(compare_into, _Bool, *p = value > shift)

STORE_FORM void bits(uint32_t* words, unsigned bit, uint32_t value) {
  __asm__ volatile("btsl %1, %0" : "+m"(*words) : "r"(bit));
  __asm__ volatile("btrl $3, %0" : "+m"(*words));
  __asm__ volatile("btcw %1, %0" : "+m"(*(uint16_t*)words) : "r"((uint16_t)bit));
  __asm__ volatile("shldl $4, %1, %0" : "+m"(words[1]) : "r"(value));
  __asm__ volatile("shrdl %%cl, %1, %0" : "+m"(words[2]) : "r"(value), "c"(bit));
}

STORE_FORM uint32_t atomics(uint32_t* word, uint64_t* wide, uint8_t* byte, uint32_t value) {
  uint32_t old = __atomic_exchange_n(word, value, __ATOMIC_SEQ_CST);
  old += __atomic_fetch_add(word, value, __ATOMIC_SEQ_CST);
  __atomic_fetch_or(word, 4, __ATOMIC_SEQ_CST);
  uint32_t expected = old;
  __atomic_compare_exchange_n(word, &expected, value, 0, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  uint64_t wide_expected = old;
  __atomic_compare_exchange_n(wide, &wide_expected, value, 0, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  __atomic_store_n(wide, value, __ATOMIC_SEQ_CST);
  __atomic_exchange_n(byte, (uint8_t)value, __ATOMIC_SEQ_CST);
  return old + expected;
}

STORE_FORM void strings(uint32_t* words, uint8_t* bytes, const uint8_t* from, uint32_t count) {
  __asm__ volatile("rep stosl" : "+D"(words), "+c"(count) : "a"(0) : "memory");
  __asm__ volatile("stosb" : "+D"(bytes) : "a"(1) : "memory");
  __asm__ volatile("movsw" : "+D"(bytes), "+S"(from) : : "memory");
  __asm__ volatile("rep movsb" : "+D"(bytes), "+S"(from), "+c"(count) : : "memory");
}

STORE_FORM void floats(Record* r, float single, double real, long double extended, int64_t* integer,
                       int32_t* narrow) {
  r->single = single * 2.0f;
  r->real = real + 1.0;
  r->extended = extended * real;
  *integer = (int64_t)real;
  *narrow = (int32_t)extended;
}

__attribute__((target("sse2,fpmath=sse"))) STORE_FORM void sse_floats(float* single, double* real, double a, double b) {
  *single = (float)(a * b);
  *real = a + b;
}

__attribute__((target("sse3"))) STORE_FORM void truncating(int64_t* integer, int16_t* narrow, long double value) {
  *integer = (int64_t)value;
  *narrow = (int16_t)value;
}

STORE_FORM void x87_state(uint16_t* control, uint16_t* status, uint8_t* environment, uint8_t* state) {
  __asm__ volatile("fnstcw %0" : "=m"(*control));
  __asm__ volatile("fnstsw %0" : "=m"(*status));
  __asm__ volatile("fnstenv %0" : "=m"(*(uint8_t(*)[28])environment));
  __asm__ volatile("fnsave %0" : "=m"(*(uint8_t(*)[108])state));
}

typedef float Floats4 __attribute__((vector_size(16)));
typedef int Ints4 __attribute__((vector_size(16)));

__attribute__((target("sse4.1"))) STORE_FORM void vectors(float* out, const float* in, int* ints, uint8_t* bytes,
                                                           uint16_t* halves, Floats4 v, Ints4 i, unsigned n) {
  for (unsigned k = 0; k < n; ++k) out[k] = in[k] * 3.0f + 1.0f;
  *(Floats4*)out = v;
  __builtin_memcpy(out + 5, &v, sizeof v);
  _mm_storel_pi((__m64*)(out + 12), (__m128)v);
  _mm_storeh_pi((__m64*)(out + 14), (__m128)v);
  _mm_storel_epi64((__m128i*)ints, (__m128i)i);
  _mm_stream_ps(out + 16, (__m128)v);
  _mm_stream_si128((__m128i*)(ints + 8), (__m128i)i);
  _mm_stream_si32(ints + 12, i[0]);
  _mm_store_ss(out + 20, (__m128)v);
  _mm_store_sd((double*)(out + 22), (__m128d)v);
  *(int*)(ints + 13) = _mm_extract_epi32((__m128i)i, 2);
  *bytes = (uint8_t)_mm_extract_epi8((__m128i)i, 5);
  *halves = (uint16_t)_mm_extract_epi16((__m128i)i, 3);
  *(int*)(out + 24) = _mm_extract_ps((__m128)v, 1);
}

__attribute__((target("sse4a"))) STORE_FORM void amd_streams(float* single, double* real, __m128 v, __m128d d) {
  _mm_stream_ss(single, v);
  _mm_stream_sd(real, d);
}

__attribute__((target("mmx,sse"))) STORE_FORM void mmx(__m64* out, __m64 a, __m64 b) {
  out[0] = _mm_add_pi16(a, b);
  _mm_stream_pi(out + 1, a);
  _mm_empty();
}

__attribute__((target("movbe"))) STORE_FORM void big_endian(uint32_t* word, uint16_t* half, uint32_t value) {
  *word = __builtin_bswap32(value);
  *half = __builtin_bswap16((uint16_t)value);
}

__attribute__((target("fxsr,xsave,sse"))) STORE_FORM void saved_state(uint8_t* area, uint32_t* csr) {
  _fxsave(area);
  _xsave(area + 512, 7);
  *csr = _mm_getcsr();
}

#ifdef __AVX__
STORE_FORM void avx(float* out, const float* in, double* real, int* ints, __m256 v, __m256i i, unsigned n) {
  for (unsigned k = 0; k < n; ++k) out[k] = in[k] * 3.0f + in[k + 1];
  _mm256_storeu_ps(out + 1, v);
  _mm256_store_ps(out + 32, v);
  _mm256_stream_ps(out + 64, v);
  _mm_storeu_ps(out + 96, _mm256_extractf128_ps(v, 1));
  _mm256_maskstore_ps(out + 128, i, v);
  *real = (double)n * out[3];
  *(int*)ints = _mm_extract_epi32(_mm256_extractf128_si256(i, 0), 3);
  _mm_storeu_si128((__m128i*)(ints + 4), _mm256_extractf128_si256(i, 1));
}
#endif

#ifdef __AVX2__
STORE_FORM void avx2(int* out, const int* in, __m256i i, unsigned n) {
  for (unsigned k = 0; k < n; ++k) out[k] = in[k] + in[k + 3] * 5;
  _mm256_storeu_si256((__m256i*)out, i);
  _mm_storeu_si128((__m128i*)(out + 8), _mm256_extracti128_si256(i, 1));
  _mm256_maskstore_epi32(out + 16, i, i);
  _mm256_stream_si256((__m256i*)(out + 32), i);
}
#endif

#ifdef __AVX512F__
STORE_FORM void avx512(float* out, const float* in, int* ints, uint8_t* bytes, uint16_t* halves, __m512 v,
                       __m512i i, __mmask16 mask, __mmask16* masks, unsigned n) {
  for (unsigned k = 0; k < n; ++k) out[k] = in[k] * 3.0f + 1.0f;
  _mm512_storeu_ps(out, v);
  _mm512_store_ps(out + 64, v);
  _mm512_stream_ps(out + 128, v);
  _mm512_mask_storeu_ps(out + 192, mask, v);
  _mm512_mask_compressstoreu_ps(out + 256, mask, v);
  _mm512_mask_cvtepi32_storeu_epi8(bytes, mask, i);
  _mm512_mask_i32scatter_epi32(ints, mask, i, i, 4);
  _mm_storeu_si128((__m128i*)(bytes + 64), _mm512_cvtepi32_epi8(i));
  _mm256_storeu_si256((__m256i*)(halves + 64), _mm512_cvtepi32_epi16(i));
  _mm256_storeu_pd((double*)(out + 320), _mm512_extractf64x4_pd((__m512d)v, 1));
  _mm_storeu_ps(out + 336, _mm512_extractf32x4_ps(v, 3));
  _mm256_storeu_si256((__m256i*)(ints + 64), _mm512_extracti64x4_epi64(i, 1));
  *masks = _mm512_cmplt_epi32_mask(i, _mm512_loadu_si512(ints));
  _store_mask16(masks + 1, _mm512_kand(mask, masks[1]));
}

__attribute__((target("avx512vl,avx512bw"))) STORE_FORM void avx512_narrow(uint8_t* bytes, uint16_t* halves,
                                                                          __m256i i, __mmask32 mask) {
  _mm256_storeu_epi8(bytes, i);
  _mm256_storeu_epi16(halves, i);
  _mm256_mask_storeu_epi8(bytes + 32, mask, i);
  _mm_storeu_si128((__m128i*)(bytes + 64), _mm256_cvtepi16_epi8(i));
  _mm_mask_storeu_epi16(halves + 32, (__mmask8)mask, _mm256_castsi256_si128(i));
}
#endif
