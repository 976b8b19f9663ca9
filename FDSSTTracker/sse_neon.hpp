// The vector form on ARM: NEON (32-bit ARM built with -mfpu=neon, or 64-bit ARM).
//
// Where NEON's own instruction differs from x86's result, the x86 result is built from compares and
// selects, so all forms agree: min and max hand back the second operand on NaN, and a float outside
// the int32 range (or NaN) converts to INT32_MIN rather than saturating. 32-bit NEON has no division
// or square root, so the correctly rounded reciprocals go lane by lane through the scalar unit.
#pragma once

#include <arm_neon.h>

#include <cmath>
#include <cstdint>

#define FHOG_VECTOR_NAME "neon"

namespace sse {

struct Neon {
  using F = float32x4_t;
  using I = int32x4_t;

  static F set(float a) { return vdupq_n_f32(a); }
  static F set(float a, float b, float c, float d) {
    const float v[4] = {a, b, c, d};
    return vld1q_f32(v);
  }
  static I seti(int32_t a) { return vdupq_n_s32(a); }

  // NEON loads and stores take any alignment.
  static F loadu(const float* p) { return vld1q_f32(p); }
  static F load(const float* p) { return vld1q_f32(p); }
  static void storeu(float* p, F a) { vst1q_f32(p, a); }
  static void store(float* p, F a) { vst1q_f32(p, a); }
  static void storeui(int32_t* p, I a) { vst1q_s32(p, a); }

  static F add(F a, F b) { return vaddq_f32(a, b); }
  static F sub(F a, F b) { return vsubq_f32(a, b); }
  static F mul(F a, F b) { return vmulq_f32(a, b); }
  static F min(F a, F b) { return vbslq_f32(vcltq_f32(a, b), a, b); }
  static F max(F a, F b) { return vbslq_f32(vcgtq_f32(a, b), a, b); }
#if defined(__aarch64__)
  static F rcp(F a) { return vdivq_f32(vdupq_n_f32(1.0f), a); }
  static F rsqrt(F a) { return vdivq_f32(vdupq_n_f32(1.0f), vsqrtq_f32(a)); }
#else
  static F rcp(F a) {
    float v[4];
    vst1q_f32(v, a);
    for (float& x : v) x = 1.0f / x;
    return vld1q_f32(v);
  }
  static F rsqrt(F a) {
    float v[4];
    vst1q_f32(v, a);
    for (float& x : v) x = 1.0f / std::sqrt(x);
    return vld1q_f32(v);
  }
#endif

  static F bitAnd(F a, F b) { return u2f(vandq_u32(f2u(a), f2u(b))); }
  // (~a) & b, as x86's and-not.
  static F bitAndNot(F a, F b) { return u2f(vbicq_u32(f2u(b), f2u(a))); }
  static F bitOr(F a, F b) { return u2f(vorrq_u32(f2u(a), f2u(b))); }
  static F bitXor(F a, F b) { return u2f(veorq_u32(f2u(a), f2u(b))); }

  static F cmpgt(F a, F b) { return u2f(vcgtq_f32(a, b)); }
  static F cmplt(F a, F b) { return u2f(vcltq_f32(a, b)); }

  static I cvtt(F a) {
    const uint32x4_t inside =
        vandq_u32(vcgeq_f32(a, vdupq_n_f32(-2147483648.0f)), vcltq_f32(a, vdupq_n_f32(2147483648.0f)));
    return vbslq_s32(inside, vcvtq_s32_f32(a), vdupq_n_s32(INT32_MIN));
  }
  static F cvt(I a) { return vcvtq_f32_s32(a); }
  static I addi(I a, I b) { return vaddq_s32(a, b); }
  // Low 32 bits of the product.
  static I muli(I a, I b) { return vmulq_s32(a, b); }
  static I asInt(F a) { return vreinterpretq_s32_f32(a); }
  static F asFloat(I a) { return vreinterpretq_f32_s32(a); }
  static F lookup(const float* table, I idx) {
    int32_t i[4];
    vst1q_s32(i, idx);
    return set(table[i[0]], table[i[1]], table[i[2]], table[i[3]]);
  }

 private:
  static uint32x4_t f2u(F a) { return vreinterpretq_u32_f32(a); }
  static F u2f(uint32x4_t a) { return vreinterpretq_f32_u32(a); }
};

using Vector = Neon;
constexpr bool vectorAvailable() { return true; }
// 32-bit NEON always runs flush-to-zero; 64-bit NEON follows the scalar unit's mode.
#if defined(__aarch64__)
constexpr bool vectorFlushesDenormals() { return false; }
#else
constexpr bool vectorFlushesDenormals() { return true; }
#endif

}  // namespace sse
