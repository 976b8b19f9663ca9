/*
 * Exercises keyword handling on a filter structure in memory, so no group has to exist. The tests
 * build their filter with Enabled, apply further keywords and read the fields back. An ax::Error
 * is true when it holds an error, so EXPECT_FALSE around ApplyKeyword means the call was accepted.
 * Where nothing may change, the filter is compared byte by byte with a copy taken beforehand.
 */
#include "visiond/ax/ivps/filter_keywords.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// Starts from a zeroed filter, so a field that a later keyword leaves alone has a known value. It
// uses EXPECT because gtest's ASSERT macros need a function that returns void.
AX_IVPS_FILTER_T Enabled(int w, int h) {
  AX_IVPS_FILTER_T f{};
  EXPECT_FALSE(ivps::ApplyKeyword(f, "enable", {w, h}));
  return f;
}

TEST(FilterKeywords, EnableWithASizeSetsStrideFormatAndEngineOne) {
  AX_IVPS_FILTER_T f = Enabled(1000, 600);
  EXPECT_TRUE(f.bEnable);
  EXPECT_EQ(f.nDstPicWidth, 1000u);
  EXPECT_EQ(f.nDstPicHeight, 600u);
  // The stride is the width rounded up, 1000 to 1024, while the picture width stays 1000.
  EXPECT_EQ(f.nDstPicStride, 1024u);
  EXPECT_EQ(f.eDstPicFormat, AX_FORMAT_YUV420_SEMIPLANAR);
  EXPECT_EQ(f.eEngine, AX_IVPS_ENGINE_TDP);
  EXPECT_EQ(f.tFRC.nSrcFrameRate, -1);
  EXPECT_EQ(f.tFRC.nDstFrameRate, -1);

  // An engine-2 keyword needs "engine" 2 after "enable": on engine 1 "dewarp" is unknown.
  AX_IVPS_FILTER_T before = f;
  EXPECT_FALSE(ivps::ApplyKeyword(f, "dewarp", {true}));
  EXPECT_EQ(std::memcmp(&before, &f, sizeof f), 0);
  // The engine decides which table later keywords are looked up in, so the same "dewarp" that was
  // ignored above now takes effect.
  EXPECT_FALSE(ivps::ApplyKeyword(f, "engine", {2}));
  EXPECT_FALSE(ivps::ApplyKeyword(f, "dewarp", {std::vector<int>{1, 2, 3, 4, 5, 6}}));
  EXPECT_TRUE(f.tGdcCfg.bGeoTransform);
  EXPECT_EQ(f.tGdcCfg.eGdcType, AX_IVPS_GDC_TYPE_DEWARP);
  EXPECT_EQ(f.tGdcCfg.nDewarpSubType, 0u);
  EXPECT_EQ(f.tGdcCfg.nCfgValid, 1u);
  EXPECT_EQ(f.tGdcCfg.nDewarpParam[5], 6);
  EXPECT_FALSE(ivps::ApplyKeyword(f, "dewarp", {false}));
  EXPECT_FALSE(f.tGdcCfg.bGeoTransform);
  EXPECT_EQ(f.tGdcCfg.nDewarpParam[0], 1);  // kept

  EXPECT_FALSE(ivps::ApplyKeyword(f, "disable"));
  EXPECT_FALSE(f.bEnable);
  EXPECT_FALSE(ivps::ApplyKeyword(f, "enable"));
  EXPECT_TRUE(f.bEnable);
  EXPECT_EQ(f.nDstPicWidth, 1000u);  // "enable" alone keeps the rest
}

// The crop keeps 1/zoom of each side. For 1000 x 562 at 1.5 the width 666.67 becomes 666 and the
// height 374.67 becomes 374. Half of the remaining 334 columns is 167, which moves to the even
// 168, and half of the remaining 188 rows is 94. Even values matter because NV12 shares one chroma
// pair among 2 x 2 pixels.
TEST(FilterKeywords, EngineOneZoomCropsTheCentredPartEvenAligned) {
  struct Case {
    int w, h;
    double z;
    int cx, cy, cw, ch;
  };
  for (const Case& c : {Case{1920, 1080, 2.0, 480, 270, 960, 540}, Case{1920, 1080, 3.0, 640, 360, 640, 360},
                        Case{1000, 562, 1.5, 168, 94, 666, 374}}) {
    AX_IVPS_FILTER_T f = Enabled(c.w, c.h);
    ASSERT_FALSE(ivps::ApplyKeyword(f, "zoom", {c.z}));
    EXPECT_TRUE(f.tTdpCfg.bCrop);
    EXPECT_EQ(f.tTdpCfg.tCropRect.nX, c.cx) << c.z;
    EXPECT_EQ(f.tTdpCfg.tCropRect.nY, c.cy) << c.z;
    EXPECT_EQ(f.tTdpCfg.tCropRect.nW, c.cw) << c.z;
    EXPECT_EQ(f.tTdpCfg.tCropRect.nH, c.ch) << c.z;
  }
}

TEST(FilterKeywords, EngineTwoZoomWritesThePerspectiveMatrix) {
  AX_IVPS_FILTER_T f = Enabled(1920, 1080);
  ASSERT_FALSE(ivps::ApplyKeyword(f, "engine", {2}));
  ASSERT_FALSE(ivps::ApplyKeyword(f, "zoom", {2.0}));
  // Fixed point with 1,000,000 for 1. The scale is 1/2, hence 500000, and the offsets are a
  // quarter of each side, 480 and 270 pixels. Output columns 0 to 1920 thus read source columns
  // 480 to 1440.
  const AX_S64 expect[9] = {500000, 0, 480000000, 0, 500000, 270000000, 0, 0, 1000000};
  for (int i = 0; i < 9; ++i) EXPECT_EQ(f.tGdcCfg.nPerspectiveMatrix[i], expect[i]) << i;
  EXPECT_TRUE(f.tGdcCfg.bGeoTransform);
  EXPECT_EQ(f.tGdcCfg.eGdcType, AX_IVPS_GDC_TYPE_PERSPECTIVE);
  EXPECT_EQ(f.tGdcCfg.nCfgValid, 1u);

  // The centre fractions divide up the hidden part of the picture, here 3/4 of each side, so 0 and
  // 1 put the visible quarter against an edge instead of past it.
  ASSERT_FALSE(ivps::ApplyKeyword(f, "zoom", {4.0, 0.0, 1.0}));  // top-left corner: left edge, bottom
  EXPECT_EQ(f.tGdcCfg.nPerspectiveMatrix[0], 250000);
  EXPECT_EQ(f.tGdcCfg.nPerspectiveMatrix[2], 0);
  EXPECT_EQ(f.tGdcCfg.nPerspectiveMatrix[5], 810000000);  // 1 x 0.75 x 1080
}

TEST(FilterKeywords, CropTakesFourIntsAListOrAFlag) {
  AX_IVPS_FILTER_T f = Enabled(640, 480);
  // Four loose ints are four arguments, whereas the vector further down is a single one.
  ASSERT_FALSE(ivps::ApplyKeyword(f, "crop", {10, 20, 300, 200}));
  EXPECT_TRUE(f.tTdpCfg.bCrop);
  EXPECT_EQ(f.tTdpCfg.tCropRect.nW, 300);
  ASSERT_FALSE(ivps::ApplyKeyword(f, "crop", {false}));
  EXPECT_FALSE(f.tTdpCfg.bCrop);
  EXPECT_EQ(f.tTdpCfg.tCropRect.nX, 10);  // kept
  // Giving a rectangle also switches the crop back on after the false above.
  ASSERT_FALSE(ivps::ApplyKeyword(f, "crop", {std::vector<int>{2, 4, 6, 8}}));
  EXPECT_TRUE(f.tTdpCfg.bCrop);
  EXPECT_EQ(f.tTdpCfg.tCropRect.nH, 8);

  // The two alignments land in eAligns, horizontal first, and the keyword sets the mode as well.
  ASSERT_FALSE(ivps::ApplyKeyword(f, "aspect", {1, 2}));
  EXPECT_EQ(f.tTdpCfg.tAspectRatio.eMode, AX_IVPS_ASPECT_RATIO_AUTO);
  EXPECT_EQ(f.tTdpCfg.tAspectRatio.eAligns[0], AX_IVPS_ASPECT_RATIO_ALIGN_START);
  EXPECT_EQ(f.tTdpCfg.tAspectRatio.eAligns[1], AX_IVPS_ASPECT_RATIO_ALIGN_END);
  for (const char* flag : {"flip", "mirror", "dither", "inplace"}) ASSERT_FALSE(ivps::ApplyKeyword(f, flag, {true}));
  EXPECT_TRUE(f.tTdpCfg.bFlip && f.tTdpCfg.bMirror && f.tTdpCfg.bDither && f.tTdpCfg.bInplace);
  ASSERT_FALSE(ivps::ApplyKeyword(f, "rotation", {2}));
  EXPECT_EQ(f.tTdpCfg.eRotation, AX_IVPS_ROTATION_180);
  ASSERT_FALSE(ivps::ApplyKeyword(f, "format", {65}));
  // "scale" works the stride out again, 300 to 320, and keeps the format. The stride counts
  // pixels: a BGR row of 300 pixels takes 900 bytes.
  ASSERT_FALSE(ivps::ApplyKeyword(f, "scale", {300, 200}));
  EXPECT_EQ(f.eDstPicFormat, AX_FORMAT_BGR888);
  EXPECT_EQ(f.nDstPicStride, 320u);
}

TEST(FilterKeywords, WrongArgumentsAreRejectedAndChangeNothing) {
  struct Case {
    const char* keyword;
    std::vector<ivps::FilterArg> args;
  };
  // Argument types are not converted: 1 is no bool for "flip", true is no int for "rotation", and
  // 2 is no double for "zoom". A zoom of 0.0 has the right type but is refused for its value.
  const Case cases[] = {
      {"enable", {640}},
      {"enable", {640, 480.0}},
      {"scale", {true, 2}},
      {"crop", {1, 2, 3}},
      {"crop", {std::vector<int>{1}}},
      {"flip", {1}},
      {"zoom", {2}},
      {"zoom", {0.0}},
      {"rotation", {true}},
      {"format", {}},
      {"aspect", {1}},
      {"disable", {true}},
  };
  for (const Case& c : cases) {
    AX_IVPS_FILTER_T f = Enabled(640, 480);
    const AX_IVPS_FILTER_T before = f;
    ax::Error err = ivps::ApplyKeyword(f, c.keyword, c.args);
    EXPECT_TRUE(err) << c.keyword;
    EXPECT_NE(err.str().find(c.keyword), std::string::npos);
    // Comparing the whole structure also catches a stray write to a field that no expectation
    // names.
    EXPECT_EQ(std::memcmp(&before, &f, sizeof f), 0) << c.keyword;
  }
  // Engine 2: "zoom" takes one factor or exactly three numbers.
  AX_IVPS_FILTER_T g = Enabled(640, 480);
  ASSERT_FALSE(ivps::ApplyKeyword(g, "engine", {2}));
  EXPECT_TRUE(ivps::ApplyKeyword(g, "zoom", {2.0, 0.5}));
  // Three loose ints match none of the forms of "dewarp": six ints, one list of six, or a flag.
  EXPECT_TRUE(ivps::ApplyKeyword(g, "dewarp", {1, 2, 3}));
}

TEST(FilterKeywords, UnknownKeywordsChangeNothing) {
  // Keywords are case-sensitive, so "Enable" is as unknown as "sharpen", and the arguments of an
  // unknown keyword are not checked.
  AX_IVPS_FILTER_T f = Enabled(640, 480);
  const AX_IVPS_FILTER_T before = f;
  EXPECT_FALSE(ivps::ApplyKeyword(f, "Enable", {}));
  EXPECT_FALSE(ivps::ApplyKeyword(f, "sharpen", {3}));
  EXPECT_EQ(std::memcmp(&before, &f, sizeof f), 0);
}

}  // namespace
