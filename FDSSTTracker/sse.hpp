// Four-lane float and integer helpers for the fHOG gradient code.
//
// Two forms with the same operations and the same results, bit for bit: Sse2 (x86) and Scalar (four
// plain lanes, any processor). Kernels are written once as templates over the form, and the form in
// use is chosen at run time (form(), setForm()), so tests can compare the two.
//
// The reciprocal and reciprocal-square-root "estimates" are correctly rounded here (IEEE division and
// square root) instead of rcpps/rsqrtps: the x86 estimate instructions give different values on
// different processor makers, and no scalar code can reproduce them. Callers still refine the
// estimates with one Newton-Raphson step, as they must with the device's vector unit.
//
// Everything here is pure and thread-safe except the form setting, which is an atomic.
#pragma once

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#define FHOG_HAVE_SSE2 1
#else
#define FHOG_HAVE_SSE2 0
#endif

namespace sse {

enum class Form { kScalar, kSse2 };

// True when the SSE2 form is compiled in.
constexpr bool sse2Available() { return FHOG_HAVE_SSE2 != 0; }

// The form the fHOG kernels use, for the whole process (of this library); the fastest compiled in
// unless changed.
Form form();

// Selects the form; SSE2 where it is not compiled in selects the scalar form. Returns the form now in
// effect. Meant for tests and benchmarks: switching while another thread extracts features gives
// that thread a mix of forms, which is harmless because both give the same values.
Form setForm(Form f);

// Scalar form. Every operation mirrors its SSE2 twin exactly, including the operand order of min and
// max with NaN (the second operand is returned) and the integer result of an out-of-range float
// conversion (INT32_MIN).
struct Scalar {
  static_assert(FLT_EVAL_METHOD == 0, "float arithmetic must not use wider intermediates");

  struct F {
    float v[4];
  };
  struct I {
    int32_t v[4];
  };

  static F set(float a) { return {{a, a, a, a}}; }
  // Lane 0 first.
  static F set(float a, float b, float c, float d) { return {{a, b, c, d}}; }
  static I seti(int32_t a) { return {{a, a, a, a}}; }

  static F loadu(const float* p) { return {{p[0], p[1], p[2], p[3]}}; }
  static F load(const float* p) { return loadu(p); }
  static void storeu(float* p, F a) {
    for (int i = 0; i < 4; ++i) p[i] = a.v[i];
  }
  static void store(float* p, F a) { storeu(p, a); }
  static void storeui(int32_t* p, I a) {
    for (int i = 0; i < 4; ++i) p[i] = a.v[i];
  }

  static F add(F a, F b) {
    return lanes(a, b, [](float x, float y) { return x + y; });
  }
  static F sub(F a, F b) {
    return lanes(a, b, [](float x, float y) { return x - y; });
  }
  static F mul(F a, F b) {
    return lanes(a, b, [](float x, float y) { return x * y; });
  }
  static F min(F a, F b) {
    return lanes(a, b, [](float x, float y) { return x < y ? x : y; });
  }
  static F max(F a, F b) {
    return lanes(a, b, [](float x, float y) { return x > y ? x : y; });
  }
  static F rcp(F a) {
    return lanes(a, a, [](float x, float) { return 1.0f / x; });
  }
  static F rsqrt(F a) {
    return lanes(a, a, [](float x, float) { return 1.0f / std::sqrt(x); });
  }

  static F bitAnd(F a, F b) {
    return bits(a, b, [](uint32_t x, uint32_t y) { return x & y; });
  }
  // (~a) & b, as the SSE instruction.
  static F bitAndNot(F a, F b) {
    return bits(a, b, [](uint32_t x, uint32_t y) { return ~x & y; });
  }
  static F bitOr(F a, F b) {
    return bits(a, b, [](uint32_t x, uint32_t y) { return x | y; });
  }
  static F bitXor(F a, F b) {
    return bits(a, b, [](uint32_t x, uint32_t y) { return x ^ y; });
  }

  // All ones where the comparison holds, else zero.
  static F cmpgt(F a, F b) {
    return mask(a, b, [](float x, float y) { return x > y; });
  }
  static F cmplt(F a, F b) {
    return mask(a, b, [](float x, float y) { return x < y; });
  }

  // Float to integer, truncating toward zero.
  static I cvtt(F a) {
    I r;
    for (int i = 0; i < 4; ++i) {
      const float x = a.v[i];
      r.v[i] = (x >= -2147483648.0f && x < 2147483648.0f) ? static_cast<int32_t>(x) : INT32_MIN;
    }
    return r;
  }
  static F cvt(I a) {
    F r;
    for (int i = 0; i < 4; ++i) r.v[i] = static_cast<float>(a.v[i]);
    return r;
  }
  static I addi(I a, I b) {
    I r;
    for (int i = 0; i < 4; ++i)
      r.v[i] = static_cast<int32_t>(static_cast<uint32_t>(a.v[i]) + static_cast<uint32_t>(b.v[i]));
    return r;
  }
  // Low 32 bits of the product.
  static I muli(I a, I b) {
    I r;
    for (int i = 0; i < 4; ++i)
      r.v[i] = static_cast<int32_t>(static_cast<uint32_t>(a.v[i]) * static_cast<uint32_t>(b.v[i]));
    return r;
  }
  static I asInt(F a) {
    I r;
    for (int i = 0; i < 4; ++i) r.v[i] = std::bit_cast<int32_t>(a.v[i]);
    return r;
  }
  static F asFloat(I a) {
    F r;
    for (int i = 0; i < 4; ++i) r.v[i] = std::bit_cast<float>(a.v[i]);
    return r;
  }
  // table[idx] per lane; the caller keeps every index inside the table.
  static F lookup(const float* table, I idx) {
    return {{table[idx.v[0]], table[idx.v[1]], table[idx.v[2]], table[idx.v[3]]}};
  }

 private:
  template <class Op>
  static F lanes(F a, F b, Op op) {
    F r;
    for (int i = 0; i < 4; ++i) r.v[i] = op(a.v[i], b.v[i]);
    return r;
  }
  template <class Op>
  static F bits(F a, F b, Op op) {
    F r;
    for (int i = 0; i < 4; ++i)
      r.v[i] = std::bit_cast<float>(op(std::bit_cast<uint32_t>(a.v[i]), std::bit_cast<uint32_t>(b.v[i])));
    return r;
  }
  template <class Op>
  static F mask(F a, F b, Op op) {
    F r;
    for (int i = 0; i < 4; ++i) r.v[i] = std::bit_cast<float>(op(a.v[i], b.v[i]) ? 0xFFFFFFFFu : 0u);
    return r;
  }
};

#if FHOG_HAVE_SSE2
// SSE2 form.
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
  static F min(F a, F b) { return _mm_min_ps(a, b); }
  static F max(F a, F b) { return _mm_max_ps(a, b); }
  static F rcp(F a) { return _mm_div_ps(_mm_set1_ps(1.0f), a); }
  static F rsqrt(F a) { return _mm_div_ps(_mm_set1_ps(1.0f), _mm_sqrt_ps(a)); }

  static F bitAnd(F a, F b) { return _mm_and_ps(a, b); }
  static F bitAndNot(F a, F b) { return _mm_andnot_ps(a, b); }
  static F bitOr(F a, F b) { return _mm_or_ps(a, b); }
  static F bitXor(F a, F b) { return _mm_xor_ps(a, b); }

  static F cmpgt(F a, F b) { return _mm_cmpgt_ps(a, b); }
  static F cmplt(F a, F b) { return _mm_cmplt_ps(a, b); }

  static I cvtt(F a) { return _mm_cvttps_epi32(a); }
  static F cvt(I a) { return _mm_cvtepi32_ps(a); }
  static I addi(I a, I b) { return _mm_add_epi32(a, b); }
  static I muli(I a, I b) {
    // SSE2 multiplies only lanes 0 and 2 (to 64 bits); do the odd lanes shifted down and interleave.
    const __m128i even = _mm_mul_epu32(a, b);
    const __m128i odd = _mm_mul_epu32(_mm_srli_si128(a, 4), _mm_srli_si128(b, 4));
    return _mm_unpacklo_epi32(_mm_shuffle_epi32(even, _MM_SHUFFLE(0, 0, 2, 0)),
                              _mm_shuffle_epi32(odd, _MM_SHUFFLE(0, 0, 2, 0)));
  }
  static I asInt(F a) { return _mm_castps_si128(a); }
  static F asFloat(I a) { return _mm_castsi128_ps(a); }
  static F lookup(const float* table, I idx) {
    alignas(16) int32_t i[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(i), idx);
    return _mm_setr_ps(table[i[0]], table[i[1]], table[i[2]], table[i[3]]);
  }
};
#endif

// Lane-wise mask ? a : b, for masks made by cmpgt and cmplt.
template <class V>
inline typename V::F select(typename V::F mask, typename V::F a, typename V::F b) {
  return V::bitOr(V::bitAnd(mask, a), V::bitAndNot(mask, b));
}

}  // namespace sse
