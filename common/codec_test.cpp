/*
 * Runs tables of texts and codecs through the lookups and compares each answer with a literal
 * expectation. The name table also goes back through CodecFromName, so each name must lead to the
 * codec it came from.
 */
#include "common/codec.h"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace {

using common::Codec;

// Matching is exact in case and length, so a prefix (h26) and a longer text (h2645) find nothing.
// The h264 with a trailing NUL is given its length of 5 explicitly, because a view made from the
// bare literal would stop at the NUL.
TEST(CodecFromName, TakesTheConfigurationTextsAndTheAliasesOnlyWhenAsked) {
  const struct {
    std::string_view text;
    std::optional<Codec> strict, withAlias;
  } cases[] = {
      {"h264", Codec::kH264, Codec::kH264}, {"h265", Codec::kH265, Codec::kH265},
      {"jpeg", Codec::kJpeg, Codec::kJpeg}, {"mjpeg", Codec::kMjpeg, Codec::kMjpeg},
      {"avc", std::nullopt, Codec::kH264},  {"hevc", std::nullopt, Codec::kH265},
      {"H264", std::nullopt, std::nullopt}, {"", std::nullopt, std::nullopt},
      {"h26", std::nullopt, std::nullopt},  {"h2645", std::nullopt, std::nullopt},
      {"jpg", std::nullopt, std::nullopt},  {std::string_view("h264\0", 5), std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(common::CodecFromName(c.text), c.strict) << c.text;
    EXPECT_EQ(common::CodecFromNameOrAlias(c.text), c.withAlias) << c.text;
  }
}

TEST(CodecName, GivesEachCodecItsTextStreamFormatAndKind) {
  const struct {
    Codec codec;
    std::string_view name, streamFormat;
    bool annexB;
  } cases[] = {
      {Codec::kH264, "h264", "h264", true},
      {Codec::kH265, "h265", "hevc", true},
      {Codec::kJpeg, "jpeg", "mjpeg", false},
      {Codec::kMjpeg, "mjpeg", "mjpeg", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(common::CodecName(c.codec), c.name);
    EXPECT_EQ(common::CodecStreamFormat(c.codec), c.streamFormat) << c.name;
    EXPECT_EQ(common::IsAnnexB(c.codec), c.annexB) << c.name;
    EXPECT_EQ(common::CodecFromName(c.name), c.codec);
  }
}

}  // namespace
