/*
 * Runs the judge on pictures drawn with OpenCV, wrapped as tracker frames and read back through
 * PictureOf. A table of boxes covers each kind of doubt in grey and in colour, and further tests
 * cover flat patches, a steadily growing target and a missing picture.
 */
#include "visiond/flow/node/target_judge.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <opencv2/imgproc.hpp>

#include "visiond/testing/picture_frame.h"

namespace {

using node::Doubt;
using visiond::testing::PictureFrame;

ax::DetectObject Box(double x, double y, double w, double h) {
  ax::DetectObject b;
  b.X = x;
  b.Y = y;
  b.W = w;
  b.H = h;
  return b;
}

// Grey ground of fine noise with one bright car-like block at 300,200 (60 x 30) and a dark one at
// 500,400, the picture a test judges on.
cv::Mat Ground(int channels) {
  cv::Mat grey(720, 1280, CV_8UC1);
  // The fixed seed draws the same noise in every run, so the scores do not vary between runs.
  cv::RNG rng(7);
  rng.fill(grey, cv::RNG::UNIFORM, 90, 130);
  cv::GaussianBlur(grey, grey, {5, 5}, 0);
  cv::rectangle(grey, cv::Rect(300, 200, 60, 30), cv::Scalar(230), cv::FILLED);
  // This dark part gives the start box its texture; without it the block would be uniform and
  // judged by its mean alone.
  cv::rectangle(grey, cv::Rect(315, 205, 12, 20), cv::Scalar(40), cv::FILLED);
  cv::rectangle(grey, cv::Rect(500, 400, 60, 30), cv::Scalar(20), cv::FILLED);
  if (channels == 1) return grey;
  cv::Mat bgr;
  // All three channels repeat the grey value, which leaves mean, spread and correlation unchanged,
  // so one table of expected doubts serves both formats.
  cv::cvtColor(grey, bgr, cv::COLOR_GRAY2BGR);
  return bgr;
}

struct Case {
  const char* name;
  ax::DetectObject box;  // judged after a start on the bright block
  Doubt want;
};

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// The 60 x 30 start allows widths 30 to 120 and heights 15 to 60, so 130 wide and 14 tall are
// scale doubts. At X -24, 36 of 60 columns remain inside (0.6) and the appearance decides; at X
// -36 only 24 remain (0.4). The dark block is uniform, so it scores 0 against the textured start.
const Case kCases[] = {
    {"the start box itself", Box(300, 200, 60, 30), Doubt::kNone},
    {"shifted by a few pixels", Box(303, 201, 60, 30), Doubt::kNone},
    {"a pixel larger on each side", Box(299, 199, 62, 32), Doubt::kNone},
    {"no size", Box(300, 200, 0, 30), Doubt::kNoBox},
    {"not a number", Box(kNaN, 200, 60, 30), Doubt::kNoBox},
    {"40% past the left edge", Box(-24, 200, 60, 30), Doubt::kAppearance},  // inside, but half ground
    {"60% past the left edge", Box(-36, 200, 60, 30), Doubt::kOutside},
    {"wholly below the frame", Box(300, 800, 60, 30), Doubt::kOutside},
    {"over twice as wide", Box(270, 200, 130, 30), Doubt::kScale},
    {"under half as tall", Box(300, 210, 60, 14), Doubt::kScale},
    {"wider than half the frame", Box(0, 0, 700, 60), Doubt::kScale},
    {"on bare ground", Box(700, 100, 60, 30), Doubt::kAppearance},
    {"on the other, dark block", Box(500, 400, 60, 30), Doubt::kAppearance},
};

class Judged : public ::testing::TestWithParam<int> {};

TEST_P(Judged, EachCaseGivesItsDoubt) {
  const int channels = GetParam();
  const ax::NodeFrame f = PictureFrame(Ground(channels), 64);
  const std::optional<node::PictureView> p = node::PictureOf(f);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->channels, channels);
  for (const Case& c : kCases) {
    // Each case needs its own judge, because an accepted box changes the remembered box and can
    // blend the appearance.
    node::TargetJudge j;
    j.Start(p, Box(300, 200, 60, 30));
    // The message is built only on failure and judges the box again, so the doubt and score it
    // prints come from that second call.
    EXPECT_EQ(j.Judge(p, c.box), c.want) << c.name << ": " << node::DoubtName(j.Judge(p, c.box)) << ", score "
                                         << j.LastScore();
  }
}

INSTANTIATE_TEST_SUITE_P(GreyAndColour, Judged, ::testing::Values(1, 3));

TEST(TargetJudge, FlatPatchesMatchOnlyFlatPatchesOfTheirBrightness) {
  cv::Mat grey(200, 200, CV_8UC1, cv::Scalar(100));
  // The two flat areas differ by 60 levels, well over the 12 allowed by kFlatMeanTolerance.
  grey(cv::Rect(100, 0, 100, 100)).setTo(160);
  cv::Mat noise(100, 100, CV_8UC1);
  cv::randu(noise, 0, 255);
  noise.copyTo(grey(cv::Rect(0, 100, 100, 100)));
  const ax::NodeFrame f = PictureFrame(grey);
  const std::optional<node::PictureView> p = node::PictureOf(f);
  node::TargetJudge j;
  j.Start(p, Box(10, 10, 40, 40));
  EXPECT_EQ(j.Judge(p, Box(20, 20, 40, 40)), Doubt::kNone);         // the same flat grey
  EXPECT_EQ(j.Judge(p, Box(120, 20, 40, 40)), Doubt::kAppearance);  // flat, but brighter
  EXPECT_EQ(j.Judge(p, Box(20, 120, 40, 40)), Doubt::kAppearance);  // textured
}

TEST(TargetJudge, TheBoxLastSeenWithTheTargetBoundsTheScaleNotTheStart) {
  // The block grows slowly (the target comes closer): each frame a little larger is no doubt,
  // and past twice the start the judge still follows, as the box seen last was almost as large.
  node::TargetJudge j;
  for (int i = 0; i <= 10; ++i) {
    // The width goes from 40 to 100, 2.5 times the start, yet the last step is only from 94 to
    // 100. It also stays under 200, half the frame, where the start size would begin to matter.
    const int w = 40 + 6 * i, h = 20 + 3 * i;
    cv::Mat grey(400, 400, CV_8UC1, cv::Scalar(100));
    cv::rectangle(grey, cv::Rect(100, 100, w, h), cv::Scalar(220), cv::FILLED);
    // The dark mark scales with the block, so the sampled grid stays nearly the same as the target
    // grows.
    cv::rectangle(grey, cv::Rect(100 + w / 4, 100 + h / 4, w / 5, h / 2), cv::Scalar(30), cv::FILLED);
    const ax::NodeFrame f = PictureFrame(grey);
    const std::optional<node::PictureView> p = node::PictureOf(f);
    if (i == 0) {
      j.Start(p, Box(100, 100, w, h));
      continue;
    }
    EXPECT_EQ(j.Judge(p, Box(100, 100, w, h)), Doubt::kNone) << i << ", score " << j.LastScore();
  }
}

TEST(TargetJudge, AFrameWithoutAPictureIsDoubtful) {
  node::TargetJudge j;
  j.Start(std::nullopt, Box(0, 0, 10, 10));
  // The box itself has a valid size, so the doubt comes from the absent picture.
  EXPECT_EQ(j.Judge(std::nullopt, Box(0, 0, 10, 10)), Doubt::kNoBox);
  EXPECT_FALSE(node::PictureOf(ax::NodeFrame{}));
}

}  // namespace
