#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "FDSSTTracker/ffttools.hpp"
#include "FDSSTTracker/testing/scenes.h"
#include "FDSSTTracker/testing/tracker_probe.h"

namespace {

using namespace fdsst::testing;

const double kBase = 1.02f;

const cv::Mat& Scene() {
  static const cv::Mat scene = GreyTexture(cv::Size(1600, 1000), 1, 16);
  return scene;
}

// The scene magnified by zoom about its centre, which lands on the frame's centre.
cv::Mat Zoomed(double zoom, cv::Size size = cv::Size(1280, 720)) {
  const cv::Point2d c(Scene().cols / 2.0, Scene().rows / 2.0);
  const cv::Mat m =
      (cv::Mat_<double>(2, 3) << zoom, 0, size.width / 2.0 - zoom * c.x, 0, zoom, size.height / 2.0 - zoom * c.y);
  cv::Mat out;
  cv::warpAffine(Scene(), out, m, size, cv::INTER_LINEAR, cv::BORDER_REFLECT);
  return out;
}

// A box of the given size centred on the frame.
cv::Rect Centred(cv::Size box, cv::Size frame = cv::Size(1280, 720)) {
  return cv::Rect((frame.width - box.width) / 2, (frame.height - box.height) / 2, box.width, box.height);
}

}  // namespace

TEST(FdsstScale, SetsUpItsSamplesAndBoundsFromTheStartBox) {
  FdsstProbe t;
  t.init(cv::Rect(500, 300, 100, 50), Zoomed(1));
  ASSERT_TRUE(t.started());
  // Area 5000 over the 512 limit: resampled by 0.32 to 32 x 16, 8 x 4 cells of 32 channels.
  EXPECT_EQ(cv::Size(32, 16), t.scale_sample_size);
  EXPECT_EQ(1024, t.get_scale_sample(Zoomed(1)).rows);
  // The power of the single-precision 1.02, taken in double.
  EXPECT_EQ(static_cast<float>(std::pow(kBase, -187)), t.min_scale);
  EXPECT_EQ(static_cast<float>(std::pow(kBase, 296)), t.max_scale);
  EXPECT_NEAR(0.0246, t.min_scale, 1e-4);
  EXPECT_NEAR(351.3, t.max_scale, 0.1);
  // Beyond those: two cells (8 px) across the shorter side, and the frame.
  EXPECT_FLOAT_EQ(8.0f / 50, t.min_box_scale);
  EXPECT_FLOAT_EQ(12.8f, t.max_box_scale);

  const std::vector<float> samples = {0.7479f, 0.8043f, 0.8648f, 0.9300f, 1.0f, 1.0753f, 1.1563f, 1.2434f, 1.3370f};
  ASSERT_EQ(samples.size(), t.sample_scale_factors.size());
  for (size_t i = 0; i < samples.size(); ++i) EXPECT_NEAR(samples[i], t.sample_scale_factors[i], 1e-4) << i;

  ASSERT_EQ(33u, t.interp_scale_factors.size());
  EXPECT_EQ(1.0f, t.interp_scale_factors[0]);
  EXPECT_FLOAT_EQ(std::pow(1.02f, 16.0f), t.interp_scale_factors[16]);
  EXPECT_FLOAT_EQ(std::pow(1.02f, -16.0f), t.interp_scale_factors[17]);
  EXPECT_FLOAT_EQ(1 / 1.02f, t.interp_scale_factors[32]);

  // The desired response over the shifted exponents, back from its spectrum (row 0 of the copies).
  const cv::Mat desired = FFTTools::real(FFTTools::fftd(t.scale_target_spectrum.row(0).clone(), true));
  const float want[] = {1, 0.2059f, 0.0018f, 0.000001f, 0, 0, 0.000001f, 0.0018f, 0.2059f};
  for (int i = 0; i < 9; ++i) EXPECT_NEAR(want[i], desired.at<float>(0, i), 1e-4) << i;
  EXPECT_EQ(0.0f, t.scale_taper.at<float>(0, 0));
  EXPECT_EQ(1.0f, t.scale_taper.at<float>(0, 4));
  EXPECT_EQ(0.0f, t.scale_taper.at<float>(0, 8));
}

TEST(FdsstScale, SmallStartBoxesGetTheirOwnLowerBound) {
  const struct {
    cv::Size box;
    float min_scale;
    cv::Size sample;
  } cases[] = {
      {{10, 10}, 1.0f, {10, 10}},
      {{20, 20}, static_cast<float>(std::pow(kBase, -80)), {20, 20}},
      {{8, 64}, static_cast<float>(std::pow(kBase, 26)), {8, 64}},
  };
  for (const auto& c : cases) {
    FdsstProbe t;
    t.init(Centred(c.box), Zoomed(1));
    ASSERT_TRUE(t.started()) << c.box;
    EXPECT_EQ(c.min_scale, t.min_scale) << c.box;
    EXPECT_EQ(c.sample, t.scale_sample_size) << c.box;
  }
  EXPECT_NEAR(0.2051, std::pow(1.02, -80), 1e-4);
}

TEST(FdsstScale, WidensTheResponseSpectrumWithZerosInTheMiddle) {
  FdsstProbe t;
  cv::Mat in(1, 9, CV_32FC2);
  for (int i = 0; i < 9; ++i) in.at<cv::Vec2f>(0, i) = cv::Vec2f(static_cast<float>(i + 1), -1.0f);
  const cv::Mat out = t.resizeDFT(in, 33);
  ASSERT_EQ(cv::Size(33, 1), out.size());
  const float k = 33.0f / 9.0f;
  for (int i = 0; i < 33; ++i) {
    const cv::Vec2f v = out.at<cv::Vec2f>(0, i);
    if (i < 4) {
      EXPECT_FLOAT_EQ((i + 1) * k, v[0]) << i;
      EXPECT_FLOAT_EQ(-k, v[1]) << i;
    } else if (i >= 29) {
      EXPECT_FLOAT_EQ((i - 29 + 6) * k, v[0]) << i;  // input entries 5 .. 8
    } else {
      EXPECT_EQ(cv::Vec2f(0, 0), v) << i;
    }
  }
}

TEST(FdsstScale, ResizesTheBoxAboutItsCentre) {
  FdsstProbe t;
  t._roi = cv::Rect_<float>(10, 20, 100, 50);
  t.base_size = cv::Size(100, 50);
  t.scale_factor = 1.1f;
  t.update_roi();
  EXPECT_FLOAT_EQ(5.0f, t._roi.x);
  EXPECT_FLOAT_EQ(17.5f, t._roi.y);
  EXPECT_FLOAT_EQ(110.0f, t._roi.width);
  EXPECT_FLOAT_EQ(55.0f, t._roi.height);
}

TEST(FdsstScale, FollowsAThreePercentZoomWithinFivePercent) {
  const cv::Size start(80, 80);
  FDSSTTracker t;
  t.init(Centred(start), Zoomed(1));
  for (int i = 1; i <= 20; ++i) {
    const double zoom = std::pow(1.03, i);
    const cv::Rect box = t.update(Zoomed(zoom));
    EXPECT_NEAR(start.width * zoom, box.width, 0.05 * start.width * zoom) << "frame " << i;
    EXPECT_NEAR(640, box.x + box.width / 2.0, 3) << "frame " << i;
  }
}

TEST(FdsstScale, AnUnchangedFrameLeavesTheScaleAlone) {
  FdsstProbe t;
  t.init(Centred(cv::Size(80, 60)), Zoomed(1));
  EXPECT_EQ(cv::Point(0, 0), t.detect_scale(Zoomed(1)));
  // Index 0 of the interpolated scales is no change, the upper half smaller sizes.
  EXPECT_EQ(1.0f, t.interp_scale_factors[0]);
  const int smaller = t.detect_scale(Zoomed(1 / 1.0404)).x;
  EXPECT_GE(smaller, 29);
  EXPECT_LT(t.interp_scale_factors[smaller], 1.0f);
}

TEST(FdsstScale, NeverShrinksBelowTwoCellsNorGrowsBeyondTheFrame) {
  // Zooming out hard: the box stops at 8 px on its shorter side.
  {
    FdsstProbe t;
    t.init(Centred(cv::Size(40, 20)), Zoomed(1));
    for (int i = 1; i <= 60; ++i) t.update(Zoomed(std::pow(0.9, i)));
    EXPECT_GE(t._roi.height, 8.0f - 1e-3f);
    EXPECT_GE(t._roi.width, 16.0f - 1e-3f);
    EXPECT_TRUE(t.started());
  }
  // Zooming in on a small frame: the box stops at the frame's size.
  {
    const cv::Size frame(160, 120);
    FdsstProbe t;
    t.init(Centred(cv::Size(60, 40), frame), Zoomed(1, frame));
    for (int i = 1; i <= 60; ++i) t.update(Zoomed(std::pow(1.05, i), frame));
    EXPECT_LE(t._roi.width, 160.0f + 1e-3f);
    EXPECT_LE(t._roi.height, 120.0f + 1e-3f);
    EXPECT_FLOAT_EQ(std::min(160.0f / 60, 120.0f / 40), t.max_box_scale);
  }
}

TEST(FdsstScale, SamplesPastTheEdgeAreReplicatedAndDegenerateOnesSkipTheStep) {
  const cv::Mat frame = Zoomed(1);
  FdsstProbe t;
  t.init(cv::Rect(1240, 680, 80, 60), frame);
  ASSERT_TRUE(t.started());
  // The box's centre is off the frame: the samples are taken all the same.
  t._roi = cv::Rect_<float>(1279, 719, 80, 60);
  const cv::Size cells(t.scale_sample_size.width / 4, t.scale_sample_size.height / 4);
  EXPECT_EQ(cv::Size(9, cells.area() * 32), t.get_scale_sample(frame).size());
  t._roi = cv::Rect_<float>(-79, -59, 80, 60);
  EXPECT_FALSE(t.get_scale_sample(frame).empty());

  // A scale that leaves samples under a pixel: no sample, no scale change.
  t._roi = cv::Rect_<float>(600, 300, 80, 60);
  t.scale_factor = 0.005f;
  EXPECT_TRUE(t.get_scale_sample(frame).empty());
  EXPECT_EQ(cv::Point(0, 0), t.detect_scale(frame));
}

// The training after a detection at the same centre of the same frame buffer takes the detection's
// maps for the samples whose size did not change: the model is the one fresh samples give.
TEST(FdsstScale, TrainingReusesTheDetectionsSamplesOfUnchangedSize) {
  const cv::Mat start = Zoomed(1);
  const cv::Mat next = Zoomed(1.01);
  FdsstProbe reused, fresh, rewritten;
  for (FdsstProbe* t : {&reused, &fresh, &rewritten}) {
    t->init(Centred({100, 60}), start);
    ASSERT_TRUE(t->started());
  }
  cv::Mat buffer = next.clone();
  // The scale factor stays between detection and training here, so every sample recurs.
  reused.detect_scale(buffer);
  ASSERT_TRUE(reused.train_scale(buffer));
  fresh.detect_scale(buffer);
  ASSERT_TRUE(fresh.train_scale(buffer.clone()));  // another buffer: sampled afresh
  EXPECT_EQ(0.0, cv::norm(reused.scale_numerator, fresh.scale_numerator, cv::NORM_INF));
  EXPECT_EQ(0.0, cv::norm(reused.scale_denominator, fresh.scale_denominator, cv::NORM_INF));

  // The maps are the detection's: a buffer rewritten in between still trains on what it saw.
  rewritten.detect_scale(buffer);
  start.copyTo(buffer);
  ASSERT_TRUE(rewritten.train_scale(buffer));
  EXPECT_EQ(0.0, cv::norm(rewritten.scale_numerator, fresh.scale_numerator, cv::NORM_INF));

  // A changed scale factor gives other sample sizes: sampled afresh from what the buffer holds.
  FdsstProbe grown, grown_fresh;
  for (FdsstProbe* t : {&grown, &grown_fresh}) {
    t->init(Centred({100, 60}), start);
    t->detect_scale(next);
    t->scale_factor *= 1.02f;
  }
  cv::Mat grown_buffer = next.clone();
  grown.detect_scale(grown_buffer);
  grown.scale_factor *= 1.02f;
  start.copyTo(grown_buffer);
  ASSERT_TRUE(grown.train_scale(grown_buffer));
  grown_fresh.detect_scale(next);
  grown_fresh.scale_factor *= 1.02f;
  ASSERT_TRUE(grown_fresh.train_scale(start.clone()));
  EXPECT_EQ(0.0, cv::norm(grown.scale_numerator, grown_fresh.scale_numerator, cv::NORM_INF));
}
