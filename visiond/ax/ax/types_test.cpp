/*
 * Checks the text and truth value of errors, the value-or-error result, equality of detections,
 * and the lifetime of lists carried by frames.
 */
#include "visiond/ax/ax/types.h"

#include <gtest/gtest.h>

#include "visiond/ax/ax/error.h"

namespace {

TEST(Error, SdkStatusPrintsAsUnsignedUpperCaseHex) {
  EXPECT_EQ(ax::Error::Sdk("IVPS", 5).str(), "IVPS 0x5");
  // The status is a signed 32-bit number, so codes with the top bit set are negative; they must
  // print by their bit pattern, as -1 does with 0xFFFFFFFF.
  EXPECT_EQ(ax::Error::Sdk("VENC", static_cast<int32_t>(0x800D0209)).str(), "VENC 0x800D0209");
  EXPECT_EQ(ax::Error::Sdk("POOL", -1).str(), "POOL 0xFFFFFFFF");
  // An Error is true when it holds a failure, which is what lets callers write `if (Error err =
  // ...)`.
  EXPECT_FALSE(ax::Error());
  EXPECT_TRUE(ax::Error("x"));
  EXPECT_EQ(ax::Errorf("invalid lens info, %s", "1,2").str(), "invalid lens info, 1,2");
}

TEST(Result, HoldsAValueOrAnError) {
  ax::Result<int> good(3);
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 3);
  ax::Result<int> bad(ax::Error("no"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().str(), "no");
  EXPECT_EQ(bad.value_or(7), 7);
}

TEST(DetectObject, EqualOnlyWhenEveryFieldIsEqual) {
  ax::DetectObject raw{.Id = 0, .Category = "car", .Confidence = 0.8, .X = 10, .Y = 20, .W = 30, .H = 40};
  ax::DetectObject other = raw.Clone();
  EXPECT_EQ(raw, other);
  other.Category = "truck";
  EXPECT_NE(raw, other);
  // A tracker result made from the detection (no category, no confidence) is not the detection.
  ax::DetectObject tracked = raw;
  tracked.Category.clear();
  tracked.Confidence = 0;
  EXPECT_NE(raw, tracked);
}

TEST(NodeFrame, ObjectAndRegionListsAreSharedByEveryHolderAndMayBeEmpty) {
  ax::NodeFrame empty = ax::MakeObjectsFrame({}, 0);
  // An empty list still gives a non-null pointer; null means that the frame is of another kind.
  ASSERT_NE(ax::ObjectsOf(empty), nullptr);
  EXPECT_TRUE(ax::ObjectsOf(empty)->empty());
  EXPECT_EQ(ax::RegionsOf(empty), nullptr);

  ax::NodeFrame copy;
  {
    ax::NodeFrame regions = ax::MakeRegionsFrame({ax::RGN{.X = 1, .W = 2}}, 4);
    // The copy shares ownership through Shared. Copying the raw Frame pointer alone would leave it
    // dangling once `regions` ends with this block.
    copy = regions;  // a consumer keeps the frame after the producer let go
  }
  ASSERT_NE(ax::RegionsOf(copy), nullptr);
  ASSERT_EQ(ax::RegionsOf(copy)->size(), 1u);
  EXPECT_EQ((*ax::RegionsOf(copy))[0].W, 2);
  EXPECT_EQ(copy.RgnIndex, 4);
  EXPECT_EQ(copy.Type, ax::NodeFrameRegions);
}

}  // namespace
