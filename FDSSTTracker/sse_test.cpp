/*
 * Runs the same inputs through the scalar form and the compiled-in vector form and requires equal
 * results lane by lane. Float results go through Out and ExpectSameBits, which compares bit
 * patterns; integer results go through OutI and plain equality. The last tests pin fixed expected
 * values, so they also mean something where Vector is just Scalar, and they check the process-wide
 * form setting.
 */
#include "FDSSTTracker/sse.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

namespace {

using Floats = std::array<float, 4>;
using Ints = std::array<int32_t, 4>;

// Ordinary values mixed with the ones that break naive twins: signed zeros, infinities, NaN,
// denormals, huge values and values on the integer-conversion limits.
std::vector<float> Inputs() {
  // 2147483520 is the largest float below 2^31, so it still converts to int32, while 2147483648 is
  // the first that does not. The special values sit next to each other at the front, so one
  // four-lane load mixes several of them.
  std::vector<float> v = {0.0f,
                          -0.0f,
                          1.0f,
                          -1.0f,
                          0.5f,
                          std::numeric_limits<float>::infinity(),
                          -std::numeric_limits<float>::infinity(),
                          std::numeric_limits<float>::quiet_NaN(),
                          std::numeric_limits<float>::denorm_min(),
                          1e-40f,
                          std::numeric_limits<float>::max(),
                          2147483648.0f,
                          -2147483648.0f,
                          2147483520.0f,
                          1e10f,
                          -10010.5f};
  // The fixed seed repeats the same values on every run, so a failure can be reproduced.
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> small(-3.0f, 3.0f);
  std::uniform_real_distribution<float> wide(-1e6f, 1e6f);
  for (int i = 0; i < 400; ++i) v.push_back(i % 2 ? small(rng) : wide(rng));
  return v;
}

// The unaligned store is needed because an array of floats promises only float alignment, not the
// 16 bytes an aligned vector store may demand.
template <class V>
Floats Out(typename V::F a) {
  Floats r;
  V::storeu(r.data(), a);
  return r;
}
template <class V>
Ints OutI(typename V::I a) {
  Ints r;
  V::storeui(r.data(), a);
  return r;
}

bool Denormal(float v) { return std::fpclassify(v) == FP_SUBNORMAL; }

// Scalar result a and vector result b of an operation on lanes x and y: the same bits in every lane,
// except, on a vector unit that flushes denormals to zero, lanes where an operand or the scalar
// result is a denormal.
void ExpectSameBits(const Floats& a, const Floats& b, const char* op, const float* x = nullptr,
                    const float* y = nullptr) {
  // Bytes are compared instead of values because == would call NaN unequal to itself and would let
  // 0.0 pass for -0.0.
  for (int k = 0; k < 4; ++k) {
    if (std::memcmp(&a[k], &b[k], sizeof(float)) == 0) continue;
    // Callers that pass no operands get no denormal exemption. The bitwise operations rely on
    // this: they do no arithmetic, so their bits must match even on a unit that flushes.
    if (sse::vectorFlushesDenormals() && x != nullptr &&
        (Denormal(x[k]) || (y != nullptr && Denormal(y[k])) || Denormal(a[k])))
      continue;
    ADD_FAILURE() << op << " lane " << k << ": " << a[0] << " " << a[1] << " " << a[2] << " " << a[3] << " vs " << b[0]
                  << " " << b[1] << " " << b[2] << " " << b[3];
  }
}

}  // namespace

TEST(SseLanes, EveryFloatOperationGivesTheScalarTwinsBits) {
  // Without a vector unit, Vector is an alias of Scalar and the comparison would only test the
  // scalar form against itself.
  if (!sse::vectorAvailable()) GTEST_SKIP() << "no vector unit compiled in";
  using S = sse::Scalar;
  using X = sse::Vector;
  const std::vector<float> in = Inputs();
  const size_t n = in.size();
  // With 416 inputs the starts wrap at 412, so a load ends at index 414 at most. The second pass
  // starts at 414 % 412 = 2, which puts the values into other lanes than the first pass did.
  for (size_t i = 0; i + 8 <= n * 2; i += 3) {
    const float* a = &in[i % (n - 4)];
    // The factor 7 and offset 5 pair a with changing partners: i = 0 loads a from 0 and b from 5,
    // i = 3 loads them from 3 and 26.
    const float* b = &in[(i * 7 + 5) % (n - 4)];
    const S::F sa = S::loadu(a), sb = S::loadu(b);
    const X::F xa = X::loadu(a), xb = X::loadu(b);
    ExpectSameBits(Out<S>(S::add(sa, sb)), Out<X>(X::add(xa, xb)), "add", a, b);
    ExpectSameBits(Out<S>(S::sub(sa, sb)), Out<X>(X::sub(xa, xb)), "sub", a, b);
    ExpectSameBits(Out<S>(S::mul(sa, sb)), Out<X>(X::mul(xa, xb)), "mul", a, b);
    ExpectSameBits(Out<S>(S::min(sa, sb)), Out<X>(X::min(xa, xb)), "min", a, b);
    ExpectSameBits(Out<S>(S::max(sa, sb)), Out<X>(X::max(xa, xb)), "max", a, b);
    ExpectSameBits(Out<S>(S::rcp(sa)), Out<X>(X::rcp(xa)), "rcp", a);
    ExpectSameBits(Out<S>(S::rsqrt(sa)), Out<X>(X::rsqrt(xa)), "rsqrt", a);
    ExpectSameBits(Out<S>(S::bitAnd(sa, sb)), Out<X>(X::bitAnd(xa, xb)), "and");
    ExpectSameBits(Out<S>(S::bitAndNot(sa, sb)), Out<X>(X::bitAndNot(xa, xb)), "andnot");
    ExpectSameBits(Out<S>(S::bitOr(sa, sb)), Out<X>(X::bitOr(xa, xb)), "or");
    ExpectSameBits(Out<S>(S::bitXor(sa, sb)), Out<X>(X::bitXor(xa, xb)), "xor");
    ExpectSameBits(Out<S>(S::cmpgt(sa, sb)), Out<X>(X::cmpgt(xa, xb)), "cmpgt", a, b);
    ExpectSameBits(Out<S>(S::cmplt(sa, sb)), Out<X>(X::cmplt(xa, xb)), "cmplt", a, b);
    ExpectSameBits(Out<S>(sse::select<S>(S::cmpgt(sa, sb), sa, sb)), Out<X>(sse::select<X>(X::cmpgt(xa, xb), xa, xb)),
                   "select", a, b);
    // NaN, infinities and values beyond int32 must give INT32_MIN in both forms; a saturating
    // conversion would differ here.
    EXPECT_EQ(OutI<S>(S::cvtt(sa)), OutI<X>(X::cvtt(xa))) << a[0] << " " << a[1] << " " << a[2] << " " << a[3];
    EXPECT_EQ(OutI<S>(S::cvtt(S::add(S::mul(sa, sb), sb))), OutI<X>(X::cvtt(X::add(X::mul(xa, xb), xb))))
        << "out-of-range products";
    EXPECT_EQ(OutI<S>(S::asInt(sa)), OutI<X>(X::asInt(xa)));
  }
}

TEST(SseLanes, IntegerOperationsAndConversionsMatchTheScalarTwin) {
  if (!sse::vectorAvailable()) GTEST_SKIP() << "no vector unit compiled in";
  using S = sse::Scalar;
  using X = sse::Vector;
  std::mt19937 rng(11);
  std::uniform_int_distribution<int32_t> any(INT32_MIN, INT32_MAX);
  for (int i = 0; i < 500; ++i) {
    Ints a, b;
    for (int k = 0; k < 4; ++k) {
      // The first four rounds put INT32_MIN in one lane, a different one each round, and INT32_MAX
      // in the rest, so additions wrap in both directions as b's sign varies. Later rounds are
      // random over the full range.
      a[k] = i < 4 ? (k == i ? INT32_MIN : INT32_MAX) : any(rng);
      b[k] = any(rng) % 100000;
    }
    // The forms offer no integer load, so the integers travel as raw float bits and asInt
    // reinterprets them. No float arithmetic touches them on the way, which matters as some
    // patterns are NaNs.
    const auto sa = S::asInt(S::loadu(reinterpret_cast<const float*>(a.data())));
    const auto sb = S::asInt(S::loadu(reinterpret_cast<const float*>(b.data())));
    const auto xa = X::asInt(X::loadu(reinterpret_cast<const float*>(a.data())));
    const auto xb = X::asInt(X::loadu(reinterpret_cast<const float*>(b.data())));
    EXPECT_EQ(OutI<S>(S::addi(sa, sb)), OutI<X>(X::addi(xa, xb)));
    EXPECT_EQ(OutI<S>(S::muli(sa, sb)), OutI<X>(X::muli(xa, xb)));
    // No operands are passed, since a converted integer is zero or at least 1 in magnitude and
    // cannot be a denormal. Large integers do not fit a float exactly, so this also compares the
    // rounding.
    ExpectSameBits(Out<S>(S::cvt(sa)), Out<X>(X::cvt(xa)), "cvt");
  }
}

TEST(SseLanes, LookupReadsTheTableAtEachLanesIndex) {
  const float table[] = {10, 11, 12, 13, 14, 15, 16, 17};
  const Floats expected = {17, 10, 13, 13};
  // Uses the last entry, the first one and a repeated index; the unordered indices would reveal
  // swapped lanes.
  const int32_t idx[4] = {7, 0, 3, 3};
  const auto si = sse::Scalar::asInt(sse::Scalar::loadu(reinterpret_cast<const float*>(idx)));
  EXPECT_EQ(expected, Out<sse::Scalar>(sse::Scalar::lookup(table, si)));
  const auto xi = sse::Vector::asInt(sse::Vector::loadu(reinterpret_cast<const float*>(idx)));
  EXPECT_EQ(expected, Out<sse::Vector>(sse::Vector::lookup(table, xi)));
}

TEST(SseLanes, NanAndLimitsConvertLikeTheVectorUnit) {
  using S = sse::Scalar;
  // -2.7 must become -2: rounding down would give -3, and rounding to nearest would too.
  const S::F v = S::set(std::numeric_limits<float>::quiet_NaN(), 2147483648.0f, -2.7f, 2.7f);
  EXPECT_EQ((Ints{INT32_MIN, INT32_MIN, -2, 2}), OutI<S>(S::cvtt(v)));
  // min and max hand back the second operand when either is NaN.
  const S::F nan = S::set(std::numeric_limits<float>::quiet_NaN());
  // A comparison with NaN is false, so x < y ? x : y falls through to y.
  EXPECT_EQ(5.0f, Out<S>(S::min(nan, S::set(5.0f)))[0]);
  EXPECT_EQ(5.0f, Out<S>(S::max(nan, S::set(5.0f)))[0]);
}

TEST(SseLanes, FormCanBeSwitchedAndFallsBackToScalar) {
  // The setting is shared by the whole process, so it is saved here and put back at the end for
  // the tests that run afterwards.
  const sse::Form before = sse::form();
  EXPECT_EQ(sse::Form::kScalar, sse::setForm(sse::Form::kScalar));
  EXPECT_EQ(sse::Form::kScalar, sse::form());
  EXPECT_EQ(sse::vectorAvailable() ? sse::Form::kVector : sse::Form::kScalar, sse::setForm(sse::Form::kVector));
  sse::setForm(before);
}
