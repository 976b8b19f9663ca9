/*
 * Checks how telemetry lines land in their records, what a bad line leaves behind, and that a
 * guarded record changes as a whole. The bad-line cases start from known old values, so fields
 * before, at and after the first bad number can be told apart.
 */
#include "visiond/ax/ax/telemetry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

namespace ax {
namespace {

constexpr double kInf = INFINITY;

TEST(LensInfoParse, AppliesALineUpToItsFirstBadNumber) {
  // In "1,x,3" the result {1, 0, 9} shows a field read, a field zeroed by the number reader and a
  // field not reached.
  const LensInfo old{7, 8, 9};
  // A trailing comma adds an empty part: "1,2,3," has four and is refused whole, while "1,2," has
  // three and fails only at its last number.
  const struct {
    const char* line;
    LensInfo want;
    const char* error;
  } cases[] = {
      {"1,2,3", {1, 2, 3}, ""},
      {"10.0,1.6,48.0", {10, 1.6, 48}, ""},
      {"1,2", old, "invalid lens info, 1,2"},
      {"1,2,3,", old, "invalid lens info, 1,2,3,"},
      {"", old, "invalid lens info, "},
      {"1,x,3", {1, 0, 9}, "invalid number \"x\""},
      {"x,2,3", {0, 8, 9}, "invalid number \"x\""},
      {"1,2,", {1, 2, 0}, "invalid number \"\""},
      {"1,1e999,3", {1, kInf, 9}, "number \"1e999\" out of range"},
      {"1, 2,3", {1, 0, 9}, "invalid number \" 2\""},
  };
  for (const auto& c : cases) {
    LensInfo l = old;
    Error err = l.Parse(c.line);
    EXPECT_EQ(l, c.want) << c.line;
    EXPECT_EQ(err.str(), c.error) << c.line;
  }
}

TEST(UavInfoParse, TakesElevenNumbersInFieldOrder) {
  UavInfo u;
  ASSERT_FALSE(u.Parse("113.1234567,22.7654321,120.5,35.0,-30.0,45.0,0.5,90.0,113.1240000,22.7660000,5.0"));
  EXPECT_EQ(u, (UavInfo{113.1234567, 22.7654321, 120.5, 35, -30, 45, 0.5, 90, 113.124, 22.766, 5}));

  const UavInfo before = u;
  const char* twelve = "1,2,3,4,5,6,7,8,9,10,11,";
  EXPECT_EQ(u.Parse(twelve).str(), std::string("invalid uav info, ") + twelve);
  EXPECT_EQ(u, before);
  EXPECT_EQ(u.Parse("1,2,3").str(), "invalid uav info, 1,2,3");
  EXPECT_EQ(u, before);

  EXPECT_TRUE(u.Parse("1,2,3,4,bad,6,7,8,9,10,11"));
  EXPECT_EQ(u.Longitude, 1);
  EXPECT_EQ(u.Rng, 4);
  EXPECT_EQ(u.Pitch, 0);
  EXPECT_EQ(u.Yaw, before.Yaw);
  EXPECT_EQ(u.TargetAltitude, before.TargetAltitude);
}

// A reader of the shared record sees one whole line or the other, never a mix.
TEST(SharedTelemetry, ReadersNeverSeeAHalfWrittenRecord) {
  SharedLensInfo shared;
  // Declared after `shared`, so it is destroyed first: the jthread destructor requests the stop
  // and joins before the record goes away.
  std::jthread writer([&](std::stop_token stop) {
    for (int i = 0; !stop.stop_requested(); i++) {
      shared.Update([&](LensInfo& l) { return l.Parse(i % 2 ? "1,1,1" : "2,2,2"); });
    }
  });
  for (int i = 0; i < 20000; i++) {
    LensInfo l = shared.Get();
    // Each written line holds three equal numbers, as does the initial record of zeros, so unequal
    // fields can only come from a mix.
    ASSERT_TRUE(l.OpticalZoom == l.FNumber && l.FNumber == l.FocalLength) << i;
  }
}

}  // namespace
}  // namespace ax
