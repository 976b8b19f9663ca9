// The vector form on x86: SSE2, which every x86-64 processor has.
#pragma once

#include <emmintrin.h>

#include <cstdint>

// Wraps SSE2 intrinsics on four 32-bit lanes as static functions, so code written against the
// Vector alias names no intrinsic. cvtt and cvt convert lane values between F and I, while asInt
// and asFloat only reinterpret the bits. Comparisons yield all-ones or all-zero lanes, which the
// bitwise functions can use as selection masks.
#define FHOG_VECTOR_NAME "sse2"

namespace sse {

struct Sse2 {
  using F = __m128;
  using I = __m128i;

  static F set(float a) { return _mm_set1_ps(a); }
  static F set(float a, float b, float c, float d) { return _mm_setr_ps(a, b, c, d); }
  static I seti(int32_t a) { return _mm_set1_epi32(a); }

  static F loadu(const float* p) { return _mm_loadu_ps(p); }
  // p must be 16-byte aligned.
  static F load(const float* p) { return _mm_load_ps(p); }
  static void storeu(float* p, F a) { _mm_storeu_ps(p, a); }
  static void store(float* p, F a) { _mm_store_ps(p, a); }
  static void storeui(int32_t* p, I a) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), a); }

  static F add(F a, F b) { return _mm_add_ps(a, b); }
  static F sub(F a, F b) { return _mm_sub_ps(a, b); }
  static F mul(F a, F b) { return _mm_mul_ps(a, b); }
  // If either lane is NaN the result is b, so operand order matters; max does the same.
  static F min(F a, F b) { return _mm_min_ps(a, b); }
  static F max(F a, F b) { return _mm_max_ps(a, b); }
  // A full division, not the coarse _mm_rcp_ps estimate; a zero lane gives infinity.
  static F rcp(F a) { return _mm_div_ps(_mm_set1_ps(1.0f), a); }
  static F rsqrt(F a) { return _mm_div_ps(_mm_set1_ps(1.0f), _mm_sqrt_ps(a)); }

  static F bitAnd(F a, F b) { return _mm_and_ps(a, b); }
  // Inverts a, not b: the result is ~a & b.
  static F bitAndNot(F a, F b) { return _mm_andnot_ps(a, b); }
  static F bitOr(F a, F b) { return _mm_or_ps(a, b); }
  static F bitXor(F a, F b) { return _mm_xor_ps(a, b); }

  static F cmpgt(F a, F b) { return _mm_cmpgt_ps(a, b); }
  static F cmplt(F a, F b) { return _mm_cmplt_ps(a, b); }

  // Truncates toward zero, so -1.7 becomes -1; NaN or out-of-range lanes become INT32_MIN.
  static I cvtt(F a) { return _mm_cvttps_epi32(a); }
  static F cvt(I a) { return _mm_cvtepi32_ps(a); }
  static I addi(I a, I b) { return _mm_add_epi32(a, b); }
  static I muli(I a, I b) {
    // SSE2 multiplies only lanes 0 and 2 (to 64 bits); do the odd lanes shifted down and interleave.
    const __m128i even = _mm_mul_epu32(a, b);
    const __m128i odd = _mm_mul_epu32(_mm_srli_si128(a, 4), _mm_srli_si128(b, 4));
    // Keeps each product's low 32 bits, which are the same for signed and unsigned factors, in
    // lane order 0, 1, 2, 3.
    return _mm_unpacklo_epi32(_mm_shuffle_epi32(even, _MM_SHUFFLE(0, 0, 2, 0)),
                              _mm_shuffle_epi32(odd, _MM_SHUFFLE(0, 0, 2, 0)));
  }
  static I asInt(F a) { return _mm_castps_si128(a); }
  static F asFloat(I a) { return _mm_castsi128_ps(a); }
  // SSE2 has no gather, so the indices go through memory. They are not range-checked; negative
  // ones work if table points inside its array.
  static F lookup(const float* table, I idx) {
    alignas(16) int32_t i[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(i), idx);
    return _mm_setr_ps(table[i[0]], table[i[1]], table[i[2]], table[i[3]]);
  }
};

using Vector = Sse2;
constexpr bool vectorAvailable() { return true; }
constexpr bool vectorFlushesDenormals() { return false; }

}  // namespace sse
