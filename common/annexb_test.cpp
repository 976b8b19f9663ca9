#include "common/annexb.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// The plain scan the finder must agree with.
size_t NaiveFind(const Bytes& d, size_t from) {
  for (size_t i = from; i + 3 <= d.size(); ++i) {
    if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) return i;
  }
  return d.size();
}

TEST(FindStartCode, FindsThreeAndFourByteCodesFromAnyPosition) {
  const struct {
    Bytes data;
    size_t from, want;
  } cases[] = {
      {{0, 0, 1, 0x65}, 0, 0},
      {{0, 0, 0, 1, 0x67}, 0, 1},  // a four-byte code is found by its last three bytes
      {{0x12, 0, 0, 1}, 0, 1},     // a code at the very end, nothing after it
      {{0, 0, 1, 0x41, 0, 0, 1, 0x41}, 1, 4},
      {{0, 0, 1, 0x41, 0, 0, 1, 0x41}, 4, 4},
      {{0, 0, 1, 0x41, 0, 0, 1, 0x41}, 5, 8},
      {{0, 0, 2, 0, 1, 0, 0}, 0, 7},  // no code: the size
      {{0, 1, 0, 0}, 0, 4},
      {{0, 0}, 0, 2},
      {{}, 0, 0},
      {{0, 0, 1}, 9, 3},  // from past the end
      {{1, 1, 0, 0, 1}, 0, 2},
      {{0, 0, 0, 0, 0, 1}, 0, 3},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(common::FindStartCode(c.data, c.from), c.want) << "from " << c.from << " of " << c.data.size();
  }
}

TEST(FindStartCode, AgreesWithAPlainScanOnRandomBytes) {
  std::mt19937 rng(7);
  for (int round = 0; round < 300; ++round) {
    Bytes d(rng() % 64);
    for (uint8_t& b : d) b = static_cast<uint8_t>(rng() % 3);  // zeros and ones are frequent
    for (size_t from = 0; from <= d.size() + 1; ++from) {
      ASSERT_EQ(common::FindStartCode(d, from), NaiveFind(d, from)) << "round " << round << " from " << from;
    }
  }
}

TEST(NalType, ReadsTheHeaderOfEachSyntaxAndRejectsShortUnits) {
  const struct {
    Bytes nal;
    common::Codec codec;
    int want;
  } cases[] = {
      {{0x65, 0x88}, common::Codec::kH264, 5},  {{0x67}, common::Codec::kH264, 7},
      {{}, common::Codec::kH264, -1},           {{0x40, 0x01}, common::Codec::kH265, 32},
      {{0x26, 0x01}, common::Codec::kH265, 19}, {{0x26}, common::Codec::kH265, -1},
  };
  for (const auto& c : cases) EXPECT_EQ(common::NalType(c.nal, c.codec), c.want);
}

}  // namespace
