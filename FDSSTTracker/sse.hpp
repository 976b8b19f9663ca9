// Four-lane float and integer helpers for the fHOG gradient code.
//
// Two forms with the same operations and the same results, bit for bit: Vector (the processor's
// four-lane unit: SSE2 on x86 in sse_x86.hpp, NEON on ARM in sse_neon.hpp) and Scalar (four plain
// lanes, any processor). Kernels are written once as templates over the form, and the form in use is
// chosen at run time (form(), setForm()), so tests can compare the two. Where no vector unit is
// compiled in, Vector is the scalar form and vectorAvailable() is false.
//
// The reciprocal and reciprocal-square-root "estimates" are correctly rounded here (IEEE division and
// square root) instead of the units' estimate instructions: the x86 ones give different values on
// different processor makers, and no scalar code can reproduce either. Callers still refine the
// estimates with one Newton-Raphson step, as they must with an estimate.
//
// One difference the hardware imposes: 32-bit ARM's NEON flushes denormal inputs and results to zero
// (vectorFlushesDenormals()), where the scalar form keeps them. fHOG never comes near them: its
// magnitudes are at least 1e-10, and its products of them stay far above 1.2e-38.
//
// Everything here is pure and thread-safe except the form setting, which is an atomic.
#pragma once

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>

namespace sse {

enum class Form { kScalar, kVector };

// The form the fHOG kernels use, for the whole process (of this library); the vector form where one
// is compiled in, unless changed.
Form form();

// Selects the form; the vector form where none is compiled in selects the scalar form. Returns the
// form now in effect. Meant for tests and benchmarks: switching while another thread extracts
// features gives that thread a mix of forms, which is harmless because both give the same values.
Form setForm(Form f);

// Scalar form. Every operation gives what x86's SSE2 instruction gives, which the vector forms
// follow too: the second operand from min and max with NaN, and INT32_MIN from a float conversion
// out of range.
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
  // (~a) & b, as x86's and-not.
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

// Lane-wise mask ? a : b, for masks made by cmpgt and cmplt.
template <class V>
inline typename V::F select(typename V::F mask, typename V::F a, typename V::F b) {
  return V::bitOr(V::bitAnd(mask, a), V::bitAndNot(mask, b));
}

}  // namespace sse

// The processor's own form: each file defines sse::Vector with Scalar's operations and
// FHOG_VECTOR_NAME.
#if defined(__SSE2__)
#include "FDSSTTracker/sse_x86.hpp"
#elif defined(__ARM_NEON)
#include "FDSSTTracker/sse_neon.hpp"
#else
#define FHOG_VECTOR_NAME "none"
namespace sse {
using Vector = Scalar;
constexpr bool vectorAvailable() { return false; }
constexpr bool vectorFlushesDenormals() { return false; }
}  // namespace sse
#endif
