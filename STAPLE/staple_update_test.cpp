#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "STAPLE/feature_maps.hpp"
#include "STAPLE/staple_tracker.hpp"
#include "STAPLE/testing/textured_frames.hpp"

namespace {

using staple::testing::TexturedFrame;

TEST(ColourMap, IsTheForegroundShareOfEachPixelsBin) {
  STAPLE_TRACKER t;
  const int bins = 32;
  const int sizes[] = {bins, bins, bins};
  t.background_histogram.create(3, sizes, CV_32F);
  t.foreground_histogram.create(3, sizes, CV_32F);
  cv::RNG rng(11);
  rng.fill(t.background_histogram, cv::RNG::UNIFORM, 0, 1);
  rng.fill(t.foreground_histogram, cv::RNG::UNIFORM, 0, 1);
  // A bin empty in both histograms.
  const int empty[] = {3, 4, 5};
  t.background_histogram.at<float>(empty) = 0;
  t.foreground_histogram.at<float>(empty) = 0;

  cv::Mat patch(17, 23, CV_8UC3);
  rng.fill(patch, cv::RNG::UNIFORM, 0, 256);
  patch.at<cv::Vec3b>(4, 6) = cv::Vec3b(3 * 8 + 7, 4 * 8, 5 * 8 + 1);  // B, G, R in the empty bin
  cv::Mat map;
  t.getColourMap(patch, map);
  ASSERT_EQ(CV_32F, map.type());
  ASSERT_EQ(patch.size(), map.size());
  for (int y = 0; y < patch.rows; ++y)
    for (int x = 0; x < patch.cols; ++x) {
      const cv::Vec3b p = patch.at<cv::Vec3b>(y, x);
      const int bin[] = {p[0] / 8, p[1] / 8, p[2] / 8};
      const float fg = t.foreground_histogram.at<float>(bin);
      const float bg = t.background_histogram.at<float>(bin);
      const float want = fg + bg == 0 ? 0.0f : fg / (fg + bg);
      ASSERT_EQ(want, map.at<float>(y, x)) << x << "," << y;
    }
  EXPECT_EQ(0.0f, map.at<float>(4, 6));
}

// The one-pass histograms against cv::calcHist under each mask (its reference twin).
TEST(ColourMap, HistogramsCountLikeCalcHistUnderEachMask) {
  cv::RNG rng(29);
  for (const bool grey : {false, true})
    for (const cv::Size size : {cv::Size(178, 127), cv::Size(1, 1), cv::Size(13, 7)}) {
      STAPLE_TRACKER t;
      t.cfg.grey_input = grey;
      cv::Mat patch(size, grey ? CV_8UC1 : CV_8UC3), bg_mask(size, CV_8U), fg_mask(size, CV_8U);
      rng.fill(patch, cv::RNG::UNIFORM, 0, 256);
      rng.fill(bg_mask, cv::RNG::UNIFORM, 0, 3);  // 0, 1 and 2: any non-zero value counts
      rng.fill(fg_mask, cv::RNG::UNIFORM, 0, 2);
      cv::Mat bg, fg;
      t.colourHistograms(patch, bg_mask, fg_mask, bg, fg);
      const int channels[] = {0, 1, 2};
      const int sizes[] = {32, 32, 32};
      const float range[] = {0, 256};
      const float* ranges[] = {range, range, range};
      for (const auto& [mask, got] : {std::pair{bg_mask, bg}, std::pair{fg_mask, fg}}) {
        cv::Mat want;
        cv::calcHist(&patch, 1, channels, mask, want, grey ? 1 : 3, sizes, ranges, true, false);
        ASSERT_EQ(want.type(), got.type());
        ASSERT_EQ(want.total(), got.total());
        EXPECT_EQ(0.0, cv::norm(want.reshape(1, 1), got.reshape(1, 1), cv::NORM_INF)) << size << grey;
      }
    }
}

TEST(ColourMap, CentreLikelihoodIsTheMeanOfEveryTargetSizedBox) {
  STAPLE_TRACKER t;
  cv::Mat probabilities(30, 41, CV_32F);
  cv::RNG(12).fill(probabilities, cv::RNG::UNIFORM, 0, 1);
  for (const cv::Size m : {cv::Size(7, 5), cv::Size(1, 1), cv::Size(41, 30)}) {
    cv::Mat out;
    t.getCenterLikelihood(probabilities, m, out);
    ASSERT_EQ(cv::Size(41 - m.width + 1, 30 - m.height + 1), out.size());
    for (int i = 0; i < out.rows; ++i)
      for (int j = 0; j < out.cols; ++j) {
        double sum = 0;
        for (int y = i; y < i + m.height; ++y)
          for (int x = j; x < j + m.width; ++x) sum += probabilities.at<float>(y, x);
        ASSERT_NEAR(sum / m.area(), out.at<float>(i, j), 1e-5) << m << " at " << j << "," << i;
      }
  }
}

TEST(Responses, CropTakesTheBlockAroundTheLastRowAndColumn) {
  STAPLE_TRACKER t;
  const int w = 9, h = 6;
  cv::Mat response(h, w, CV_32F);
  for (int r = 0; r < h; ++r)
    for (int c = 0; c < w; ++c) response.at<float>(r, c) = static_cast<float>(r * 100 + c);
  cv::Mat out;
  t.cropFilterResponse(response, cv::Size(5, 3), out);
  ASSERT_EQ(cv::Size(5, 3), out.size());
  // Columns for k = -2 .. 2 are (k - 1) mod 9 = 6, 7, 8, 0, 1; rows for k = -1 .. 1 are 4, 5, 0.
  const float want[3][5] = {{406, 407, 408, 400, 401}, {506, 507, 508, 500, 501}, {6, 7, 8, 0, 1}};
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 5; ++c) EXPECT_EQ(want[r][c], out.at<float>(r, c)) << r << "," << c;

  // A crop as large as the response is the response moved circularly.
  t.cropFilterResponse(response, cv::Size(9, 5), out);
  EXPECT_EQ(response.at<float>(h - 1, w - 1), out.at<float>(2, 4));

  try {
    t.cropFilterResponse(response, cv::Size(4, 3), out);
    FAIL() << "no exception";
  } catch (const cv::Exception& e) {
    EXPECT_EQ("((response_size.width % 2) == 1) && ((response_size.height % 2) == 1)", e.err);
  }
}

TEST(Responses, MergeWeighsTheColourResponseByPointThree) {
  STAPLE_TRACKER t;
  const cv::Mat a(3, 3, CV_32F, cv::Scalar(1.0));
  const cv::Mat b(3, 3, CV_32F, cv::Scalar(2.0));
  cv::Mat m;
  t.mergeResponses(a, b, m);
  EXPECT_FLOAT_EQ(1.3f, m.at<float>(1, 2));
}

TEST(Features, TemplateMapIsHannWeightedWithTheGreyLevelInChannelZero) {
  testkit::WorkDir cwd;
  STAPLE_TRACKER t;
  t.tracker_staple_initialize(TexturedFrame({1280, 720}, 13), cv::Rect_<float>(500, 300, 100, 50));
  const cv::Mat patch = TexturedFrame(t.norm_background_size, 14);
  cv::Mat map, plain, grey;
  t.getFeatureMap(patch, "fhog", map);
  fhog28(plain, patch, 4, 9, 0.2f, false);
  cv::resize(patch, grey, t.cell_grid_size, 0, 0, cv::INTER_LINEAR);
  cv::cvtColor(grey, grey, cv::COLOR_BGR2GRAY);
  ASSERT_EQ(CV_32FC(28), map.type());
  ASSERT_EQ(cv::Size(44, 31), map.size());
  for (const cv::Point cell : {cv::Point(0, 0), cv::Point(20, 15), cv::Point(43, 30), cv::Point(7, 22)}) {
    const float h = t.template_window.at<float>(cell);
    const float* got = map.ptr<float>(cell.y) + cell.x * 28;
    const float* raw = plain.ptr<float>(cell.y) + cell.x * 28;
    EXPECT_FLOAT_EQ((grey.at<uchar>(cell) * (1.0f / 255) - 0.5f) * h, got[0]);
    for (int k = 1; k < 28; ++k) EXPECT_FLOAT_EQ(raw[k] * h, got[k]) << k;
  }
  EXPECT_THROW(t.getFeatureMap(patch, "hog", map), cv::Exception);
}

class Tracking : public testing::Test {
 protected:
  testkit::WorkDir cwd_;
  STAPLE_TRACKER t_;
};

TEST_F(Tracking, AnUpdateOnTheStartFramePeaksAtZeroShift) {
  const cv::Mat frame = TexturedFrame({1280, 720}, 21);
  const cv::Rect box(500, 300, 100, 50);
  t_.tracker_staple_initialize(frame, cv::Rect_<float>(box));
  t_.tracker_staple_train(frame, true);

  const cv::Mat response = t_.templateResponse(frame);
  ASSERT_EQ(cv::Size(77, 77), response.size());
  cv::Point peak;
  cv::minMaxLoc(response, nullptr, nullptr, nullptr, &peak);
  EXPECT_EQ(cv::Point(38, 38), peak);

  EXPECT_EQ(box, t_.tracker_staple_update(frame));
}

// The size a box had before each update is the size that update returns; the scale step's change
// shows one frame later.
TEST_F(Tracking, ASizeChangeShowsInTheNextFramesBox) {
  testkit::tracking::Options o;
  o.frames = 30;
  o.path = {40, 20};
  o.zoom = 0.4;
  o.periods = 0.5;
  const testkit::tracking::Sequence seq(o);
  cv::Mat frame;
  seq.render(0, frame);
  const cv::Rect start = seq.startBox(0);
  t_.tracker_staple_initialize(frame, cv::Rect_<float>(start));
  t_.tracker_staple_train(frame, true);

  int changes = 0;
  for (int i = 1; i < seq.size(); ++i) {
    seq.render(i, frame);
    const cv::Size before = t_.target_size;
    const cv::Rect box = t_.tracker_staple_update(frame);
    ASSERT_EQ(before, box.size()) << "frame " << i;
    if (i == 1) {
      EXPECT_EQ(start.size(), box.size());
    }
    if (t_.target_size != before) ++changes;
    t_.tracker_staple_train(frame, false);
  }
  EXPECT_GT(changes, 0);
  // The target grew by about a third at the middle of the sequence and is back at the end.
  EXPECT_GT(t_.current_scale, 0.85f);
  EXPECT_LT(t_.current_scale, 1.15f);
}

TEST_F(Tracking, TheScaleNeverLeavesItsBounds) {
  const cv::Mat frame = TexturedFrame({1280, 720}, 22);
  t_.tracker_staple_initialize(frame, cv::Rect_<float>(500, 300, 100, 50));
  t_.tracker_staple_train(frame, true);
  EXPECT_FLOAT_EQ(static_cast<float>(std::pow(1.02, -162)), t_.min_scale);
  EXPECT_FLOAT_EQ(static_cast<float>(std::pow(1.02, 128)), t_.max_scale);

  // Every step asks for the largest scale; a bound right at the start stops it.
  t_.scale_ladder.setTo(1.5f);
  t_.max_scale = 1.2f;
  for (int i = 0; i < 3; ++i) {
    t_.tracker_staple_update(frame);
    EXPECT_EQ(1.2f, t_.current_scale);
  }
  t_.scale_ladder.setTo(0.5f);
  t_.min_scale = 0.9f;
  t_.tracker_staple_update(frame);
  EXPECT_EQ(0.9f, t_.current_scale);
  EXPECT_EQ(cv::Size(90, 45), t_.target_size);
}

// The background region after a scale step: only a width above the frame's is cut, to cols - 1.
TEST_F(Tracking, AfterAScaleStepABackgroundAsWideAsTheFrameStays) {
  struct Case {
    int cols;
    int start_width;  // background width at the start
    int step_width;   // after a scale step that keeps the size
  };
  // An 80 x 60 target wants a background of 150 x 130.
  for (const Case c : {Case{150, 148, 150}, Case{149, 148, 148}, Case{400, 150, 150}}) {
    STAPLE_TRACKER t;
    const cv::Mat frame = TexturedFrame({c.cols, 300}, 23);
    t.tracker_staple_initialize(frame, cv::Rect_<float>((c.cols - 80) / 2.0f, 120, 80, 60));
    t.tracker_staple_train(frame, true);
    EXPECT_EQ(c.start_width, t.background_size.width) << c.cols;
    t.scale_ladder.setTo(1.0f);
    t.tracker_staple_update(frame);
    EXPECT_EQ(cv::Size(80, 60), t.target_size);
    EXPECT_EQ(cv::Size(c.step_width, 130), t.background_size) << c.cols;
    EXPECT_NEAR(std::sqrt(22500.0 / (c.step_width * 130)), t.resize_factor, 1e-6);
  }
}

TEST_F(Tracking, TrainingBlendsTheFiltersAtTheirLearningRates) {
  const cv::Mat frame = TexturedFrame({640, 480}, 24);
  t_.tracker_staple_initialize(frame, cv::Rect_<float>(300, 200, 60, 40));
  t_.tracker_staple_train(frame, true);
  ASSERT_EQ(28u, t_.filter_numerators.size());
  const cv::Mat num = t_.filter_numerators[5].clone();
  const cv::Mat scale_den = t_.scale_denominator.clone();
  // Training again on the same frame at the same place learns the same filters: the blend keeps them.
  t_.tracker_staple_train(frame, false);
  EXPECT_LT(cv::norm(t_.filter_numerators[5], num, cv::NORM_INF), 1e-6 * (1 + cv::norm(num, cv::NORM_INF)));
  EXPECT_LT(cv::norm(t_.scale_denominator, scale_den, cv::NORM_INF), 1e-4 * cv::norm(scale_den, cv::NORM_INF));
  // A different frame moves them by the template rate (0.01) of the difference.
  const cv::Mat other = TexturedFrame({640, 480}, 25);
  t_.tracker_staple_train(other, false);
  STAPLE_TRACKER fresh = t_;  // shares the matrices; a first training replaces them instead of blending
  fresh.tracker_staple_train(other, true);
  const cv::Mat want = 0.99 * num + 0.01 * fresh.filter_numerators[5];
  EXPECT_LT(cv::norm(t_.filter_numerators[5], want, cv::NORM_INF), 1e-5 * (1 + cv::norm(want, cv::NORM_INF)));
}

// The debug picture is the default JPEG encoding of the background patch, whatever the file held.
TEST_F(Tracking, TrainingLeavesTheEncodedPatchAsTheWholeDebugPicture) {
  const std::filesystem::path picture = cwd_.path() / "im_patch_bg.jpg";
  {
    std::ofstream older(picture, std::ios::binary);
    older << std::string(1 << 20, 'x');  // far longer than any patch's picture
  }
  const cv::Mat frame = TexturedFrame({640, 480}, 26);
  t_.tracker_staple_initialize(frame, cv::Rect_<float>(300, 200, 60, 40));
  t_.tracker_staple_train(frame, true);
  for (int i = 0; i < 2; ++i) {
    cv::Mat patch;
    t_.getSubwindow(frame, t_.centre, t_.norm_background_size, t_.background_size, patch);
    std::vector<uchar> want;
    ASSERT_TRUE(cv::imencode(".jpg", patch, want));
    std::ifstream in(picture, std::ios::binary);
    const std::vector<uchar> got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(want, got) << "training " << i;
    t_.tracker_staple_update(frame);
    t_.tracker_staple_train(frame, false);
  }
}

// A training that follows an update which kept the scale takes that update's scale samples: they
// come from the same frame buffer, centre and scale.
TEST(ScaleSamples, TrainingAfterAnUpdateThatKeptTheScaleReusesItsSamples) {
  testkit::WorkDir cwd;
  const cv::Mat frame = TexturedFrame({640, 480}, 27);
  const cv::Mat moved = TexturedFrame({640, 480}, 28);
  STAPLE_TRACKER reused, fresh, changed;
  for (STAPLE_TRACKER* t : {&reused, &fresh, &changed}) {
    t->tracker_staple_initialize(frame, cv::Rect_<float>(300, 200, 60, 40));
    t->tracker_staple_train(frame, true);
    t->scale_ladder.setTo(1.0f);  // every scale step keeps the scale
  }
  cv::Mat buffer = frame.clone();
  reused.tracker_staple_update(buffer);
  reused.tracker_staple_train(buffer, false);
  fresh.tracker_staple_update(buffer);
  fresh.tracker_staple_train(buffer.clone(), false);  // another buffer: sampled afresh
  EXPECT_EQ(1.0f, reused.current_scale);
  EXPECT_EQ(0.0, cv::norm(reused.scale_numerator, fresh.scale_numerator, cv::NORM_INF));
  EXPECT_EQ(0.0, cv::norm(reused.scale_denominator, fresh.scale_denominator, cv::NORM_INF));

  // The samples are the update's: a buffer rewritten between update and training still trains on
  // what the update saw, so the caller passes the frame unchanged.
  changed.tracker_staple_update(buffer);
  moved.copyTo(buffer);
  changed.tracker_staple_train(buffer, false);
  EXPECT_EQ(0.0, cv::norm(changed.scale_numerator, fresh.scale_numerator, cv::NORM_INF));
}

TEST(ScaleSamples, TrainingAfterAnUpdateThatMovedTheScaleSamplesAfresh) {
  testkit::WorkDir cwd;
  const cv::Mat frame = TexturedFrame({640, 480}, 27);
  const cv::Mat moved = TexturedFrame({640, 480}, 28);
  STAPLE_TRACKER same_buffer, other_buffer;
  for (STAPLE_TRACKER* t : {&same_buffer, &other_buffer}) {
    t->tracker_staple_initialize(frame, cv::Rect_<float>(300, 200, 60, 40));
    t->tracker_staple_train(frame, true);
    t->scale_ladder.setTo(1.02f);  // every scale step grows the box
  }
  cv::Mat buffer = frame.clone();
  same_buffer.tracker_staple_update(buffer);
  moved.copyTo(buffer);
  same_buffer.tracker_staple_train(buffer, false);
  other_buffer.tracker_staple_update(frame.clone());
  other_buffer.tracker_staple_train(moved.clone(), false);
  EXPECT_EQ(1.02f, same_buffer.current_scale);
  EXPECT_EQ(0.0, cv::norm(same_buffer.scale_numerator, other_buffer.scale_numerator, cv::NORM_INF));
  EXPECT_EQ(0.0, cv::norm(same_buffer.scale_denominator, other_buffer.scale_denominator, cv::NORM_INF));
}

// Over a zooming sequence the scale moves often; the training's windows that match the update's in
// size take the update's maps, and the track is the one that samples every window afresh.
TEST(ScaleSamples, ReusedWindowsLeaveTheTrackAsSamplingAfreshMakesIt) {
  testkit::WorkDir cwd;
  testkit::tracking::Options o;
  o.frames = 25;
  o.path = {40, 20};
  o.zoom = 0.4;
  o.periods = 0.5;
  const testkit::tracking::Sequence seq(o);
  cv::Mat frame;
  seq.render(0, frame);
  STAPLE_TRACKER reused, fresh;
  for (STAPLE_TRACKER* t : {&reused, &fresh}) {
    t->tracker_staple_initialize(frame, cv::Rect_<float>(seq.startBox(0)));
    t->tracker_staple_train(frame, true);
  }
  int moves = 0;
  for (int i = 1; i < seq.size(); ++i) {
    seq.render(i, frame);
    const float before = reused.current_scale;
    const cv::Rect a = reused.tracker_staple_update(frame);
    reused.tracker_staple_train(frame, false);
    const cv::Rect b = fresh.tracker_staple_update(frame);
    fresh.tracker_staple_train(frame.clone(), false);  // another buffer: nothing reused
    ASSERT_EQ(b, a) << "frame " << i;
    ASSERT_EQ(fresh.current_scale, reused.current_scale) << "frame " << i;
    if (reused.current_scale != before) ++moves;
  }
  EXPECT_GT(moves, 3);
  EXPECT_EQ(0.0, cv::norm(reused.scale_numerator, fresh.scale_numerator, cv::NORM_INF));
  EXPECT_EQ(0.0, cv::norm(reused.scale_denominator, fresh.scale_denominator, cv::NORM_INF));
}

}  // namespace
