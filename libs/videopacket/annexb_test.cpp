#include "libs/videopacket/annexb.h"

#include <gtest/gtest.h>

#include <string>

namespace videopacket {
namespace {

using Bytes = std::vector<uint8_t>;

// Hand-made streams: NAL headers are real (H.264 0x67 SPS, 0x68 PPS, 0x65 IDR, 0x41 P slice,
// 0x09 AUD, 0x06 SEI; H.265 two-byte headers with type << 1), payload bytes are filler except
// the first slice byte, whose top bit says "first slice of the picture" (0x88) or not (0x48).
// clang-format off
const Bytes kH264Stream = {
    0xAB, 0xCD,                                     // garbage before the first start code
    0, 0, 0, 1, 0x67, 0x42, 0x00, 0x1E,             // SPS
    0, 0, 1, 0x68, 0xCE, 0x38, 0x80,                // PPS
    0, 0, 0, 1, 0x65, 0x88, 0x84, 0x00, 0x21,       // IDR slice, first in picture
    0, 0, 0, 1, 0x65, 0x48, 0x11,                   // IDR slice, second slice of the same picture
    0, 0, 0, 1, 0x09, 0xF0,                         // AUD opens the next unit
    0, 0, 1, 0x41, 0x9A, 0x02,                      // P slice
    0, 0, 1, 0x41, 0x9B, 0x03, 0x00, 0x00,          // P slice of a new picture, trailing zeros
    0, 0, 1,                                        // an empty unit
    0, 0, 1, 0x06, 0x05, 0x01, 0xFF, 0x80,          // SEI opens the next unit
    0, 0, 1, 0x41, 0x9C,                            // its P slice
};

const Bytes kH265Stream = {
    0, 0, 0, 1, 0x40, 0x01, 0x0C,                   // VPS
    0, 0, 0, 1, 0x42, 0x01, 0x01,                   // SPS
    0, 0, 0, 1, 0x44, 0x01, 0xC1,                   // PPS
    0, 0, 0, 1, 0x26, 0x01, 0xAF, 0x12,             // IDR_W_RADL, first slice segment
    0, 0, 1, 0x50, 0x01, 0x05,                      // suffix SEI stays with its picture
    0, 0, 0, 1, 0x02, 0x01, 0xD0, 0x33,             // TRAIL_R, first slice segment: new unit
    0, 0, 0, 1, 0x02, 0x01, 0x50, 0x34,             // TRAIL_R, a later segment of the same picture
    0, 0, 0, 1, 0x4E, 0x01, 0x05, 0x80,             // prefix SEI opens the next unit
    0, 0, 0, 1, 0x02, 0x01, 0xD0, 0x35,
};
// clang-format on

std::vector<int> Types(const Bytes& data, Codec codec) {
  std::vector<int> types;
  for (const Nal& nal : FindNals(data, codec)) types.push_back(nal.type);
  return types;
}

TEST(AnnexB, FindsEveryUnitBehindThreeAndFourByteStartCodes) {
  EXPECT_EQ(Types(kH264Stream, Codec::kH264), (std::vector<int>{7, 8, 5, 5, 9, 1, 1, 6, 1}));
  EXPECT_EQ(Types(kH265Stream, Codec::kH265), (std::vector<int>{32, 33, 34, 19, 40, 1, 1, 39, 1}));

  const std::vector<Nal> nals = FindNals(kH264Stream, Codec::kH264);
  EXPECT_EQ(nals[0].offset, 6u);  // after the garbage and the four-byte start code
  EXPECT_EQ(nals[0].size, 4u);
  EXPECT_EQ(nals[6].size, 3u);  // trailing zeros are not part of the unit
}

TEST(AnnexB, BuffersWithoutUnitsGiveNone) {
  const std::vector<Bytes> cases = {{}, {0}, {0, 0}, {0, 0, 1}, {0, 0, 0, 1}, {1, 2, 3, 4, 5}, {0, 0, 0, 0, 0}};
  for (const Bytes& data : cases) {
    EXPECT_TRUE(FindNals(data, Codec::kH264).empty());
    EXPECT_TRUE(SplitAccessUnits(data, Codec::kH265).empty());
    EXPECT_FALSE(IsKeyFrame(data, Codec::kH264));
  }
  // A one-byte H.265 unit is too short for its two-byte header.
  EXPECT_EQ(Types({0, 0, 1, 0x40}, Codec::kH265), std::vector<int>{-1});
}

TEST(AnnexB, SplitsStreamsIntoAccessUnits) {
  struct Case {
    const Bytes* stream;
    Codec codec;
    std::vector<std::vector<int>> units;  // the unit types of each access unit
    std::vector<bool> key;
  };
  const Case cases[] = {
      {&kH264Stream, Codec::kH264, {{7, 8, 5, 5}, {9, 1}, {1}, {6, 1}}, {true, false, false, false}},
      {&kH265Stream, Codec::kH265, {{32, 33, 34, 19, 40}, {1, 1}, {39, 1}}, {true, false, false}},
  };
  for (const Case& c : cases) {
    const auto units = SplitAccessUnits(*c.stream, c.codec);
    ASSERT_EQ(units.size(), c.units.size());
    size_t total = 0;
    for (size_t i = 0; i < units.size(); ++i) {
      Bytes au(units[i].begin(), units[i].end());
      EXPECT_EQ(Types(au, c.codec), c.units[i]) << "unit " << i;
      EXPECT_EQ(IsKeyFrame(au, c.codec), c.key[i]) << "unit " << i;
      EXPECT_EQ(au[0], 0);  // every unit begins with its start code
      total += au.size();
    }
    // The units tile the stream from its first start code to its end.
    EXPECT_EQ(total, c.stream->size() - (c.stream == &kH264Stream ? 2 : 0));
  }
}

TEST(AnnexB, CollectsParameterSetsBehindFourByteStartCodes) {
  const Bytes h264 = ParameterSets(kH264Stream, Codec::kH264);
  EXPECT_EQ(h264, (Bytes{0, 0, 0, 1, 0x67, 0x42, 0x00, 0x1E, 0, 0, 0, 1, 0x68, 0xCE, 0x38, 0x80}));
  const Bytes h265 = ParameterSets(kH265Stream, Codec::kH265);
  EXPECT_EQ(Types(h265, Codec::kH265), (std::vector<int>{32, 33, 34}));
  EXPECT_TRUE(ParameterSets(Bytes{0, 0, 1, 0x41, 0x9A}, Codec::kH264).empty());
}

TEST(AnnexB, ReadsTheHeadOfAnAccessUnitUpToItsFirstSlice) {
  const struct {
    Bytes au;
    Codec codec;
    bool picture;
    bool key;
    size_t setBytes;
  } cases[] = {
      {kH264Stream, Codec::kH264, true, true, 16},
      {kH265Stream, Codec::kH265, true, true, 21},
      {{0, 0, 1, 0x09, 0xF0, 0, 0, 1, 0x41, 0x9A}, Codec::kH264, true, false, 0},
      // An empty unit before the slice is not an H.265 TRAIL_N (type 0) picture.
      {{0, 0, 1, 0, 0, 1, 0x26, 0x01, 0xAF}, Codec::kH265, true, true, 0},
      {{0, 0, 1, 0x00, 0x01, 0xAF}, Codec::kH265, true, false, 0},  // TRAIL_N
      {{0, 0, 0, 1, 0x67, 0x42}, Codec::kH264, false, false, 6},
      {{0, 0, 1}, Codec::kH265, false, false, 0},
  };
  for (const auto& c : cases) {
    const AccessUnitHead head = ReadHead(c.au, c.codec);
    EXPECT_EQ(head.picture, c.picture);
    EXPECT_EQ(head.key, c.key);
    EXPECT_EQ(head.parameterSets.size(), c.setBytes);
  }
}

TEST(AnnexB, KnowsKeyPicturesOfBothCodecs) {
  for (int type = 16; type <= 21; ++type) EXPECT_TRUE(IsKeyNal(type, Codec::kH265)) << type;
  EXPECT_FALSE(IsKeyNal(1, Codec::kH265));
  EXPECT_FALSE(IsKeyNal(22, Codec::kH265));
  EXPECT_TRUE(IsKeyNal(5, Codec::kH264));
  EXPECT_FALSE(IsKeyNal(1, Codec::kH264));
  EXPECT_FALSE(IsKeyNal(7, Codec::kH264));
}

}  // namespace
}  // namespace videopacket
