#include "FDSSTTracker/exportc.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "FDSSTTracker/testing/scenes.h"

// Beside the box type, for lookup.
static bool operator==(const fdssttracker_box_t& a, const fdssttracker_box_t& b) {
  return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}

static std::ostream& operator<<(std::ostream& os, const fdssttracker_box_t& b) {
  return os << "[" << b.width << " x " << b.height << " from (" << b.x << ", " << b.y << ")]";
}

namespace {

using namespace fdsst::testing;

constexpr fdssttracker_box_t kNone = {0, 0, 0, 0};

// One handle for the test's life.
struct Handle {
  fdssttracker_t h = fdssttracker_create();
  ~Handle() { fdssttracker_release(h); }
  void start(const cv::Mat& f, cv::Rect b) {
    fdssttracker_start(h, f.data, f.cols, f.rows, b.x, b.y, b.width, b.height);
  }
  fdssttracker_box_t track(const cv::Mat& f) { return fdssttracker_track(h, f.data, f.cols, f.rows); }
};

// OpenCV's own thread pool is not built for ThreadSanitizer and would report races of its own: its
// functions run on the calling thread here.
const bool kOpenCvSerial = (cv::setNumThreads(0), true);

const cv::Mat& Scene() {
  static const cv::Mat scene = GreyTexture(cv::Size(1600, 1000), 3, 16);
  return scene;
}

// A frame of the scene with its content shifted by (dx, dy); continuous, as the interface expects.
cv::Mat Frame(cv::Size size, int dx = 0, int dy = 0) {
  return Scene()(cv::Rect(150 - dx, 150 - dy, size.width, size.height)).clone();
}

}  // namespace

TEST(ScaletrackInterface, ReleaseOfNullDoesNothing) {
  fdssttracker_release(nullptr);
  fdssttracker_start(nullptr, nullptr, 0, 0, 0, 0, 0, 0);
  EXPECT_EQ(kNone, fdssttracker_track(nullptr, nullptr, 0, 0));
}

TEST(ScaletrackInterface, TracksAFullHdFrameWithABoxOnItsRight) {
  const cv::Size hd(1280, 720);
  Handle t;
  ASSERT_NE(nullptr, t.h);
  t.start(Frame(hd), cv::Rect(1000, 400, 48, 40));
  const fdssttracker_box_t box = t.track(Frame(hd, -6, 4));
  EXPECT_NEAR(994, box.x, 2);
  EXPECT_NEAR(404, box.y, 2);
  EXPECT_NEAR(48, box.width, 2);
  EXPECT_NEAR(40, box.height, 2);
}

TEST(ScaletrackInterface, AnIdleHandleOrAnotherFrameSizeGivesTheZeroBox) {
  const cv::Size size(320, 240);
  const cv::Mat frame = Frame(size);
  Handle t;
  EXPECT_EQ(kNone, t.track(frame));  // never started
  t.start(frame, cv::Rect(100, 80, 40, 40));
  EXPECT_EQ(kNone, t.track(Frame(cv::Size(321, 240))));
  EXPECT_EQ(kNone, fdssttracker_track(t.h, nullptr, size.width, size.height));
  EXPECT_EQ(kNone, fdssttracker_track(t.h, frame.data, -size.width, size.height));
  EXPECT_NE(kNone, t.track(frame));  // still started
  // A refused start leaves nothing of the old target.
  t.start(frame, cv::Rect(100, 80, 0, 40));
  EXPECT_EQ(kNone, t.track(frame));
  t.start(frame, cv::Rect(100, 80, 40, 40));
  fdssttracker_start(t.h, nullptr, size.width, size.height, 100, 80, 40, 40);
  EXPECT_EQ(kNone, t.track(frame));
}

TEST(ScaletrackInterface, ASecondStartUsesTheNewBoxAlone) {
  const cv::Size hd(1280, 720);
  // The scene zoomed about the frame's centre.
  const auto zoomed = [&](double z) {
    cv::Mat out;
    const cv::Mat m = (cv::Mat_<double>(2, 3) << z, 0, 640 - z * 800, 0, z, 360 - z * 500);
    cv::warpAffine(Scene(), out, m, hd, cv::INTER_LINEAR, cv::BORDER_REFLECT);
    return out;
  };
  Handle t;
  t.start(zoomed(1), cv::Rect(600, 320, 80, 80));
  fdssttracker_box_t grown{};
  for (int i = 1; i <= 10; ++i) grown = t.track(zoomed(std::pow(1.03, i)));
  EXPECT_GT(grown.width, 96);  // grown by a quarter or more
  // The new track starts at the new box's size: an unchanged frame keeps it.
  const cv::Mat still = zoomed(1);
  t.start(still, cv::Rect(300, 200, 60, 50));
  const fdssttracker_box_t box = t.track(still);
  EXPECT_EQ(60, box.width);
  EXPECT_EQ(50, box.height);
  EXPECT_NEAR(300, box.x, 1);
  EXPECT_NEAR(200, box.y, 1);
}

TEST(ScaletrackInterface, HandlesOnTwoThreadsTrackAsEachAlone) {
  const cv::Size size(320, 240);
  std::vector<cv::Mat> frames;
  for (int i = 0; i < 8; ++i) frames.push_back(Frame(size, 2 * i, -i));
  const auto run = [&](cv::Rect start) {
    Handle t;
    t.start(frames[0], start);
    std::vector<fdssttracker_box_t> boxes;
    for (size_t i = 1; i < frames.size(); ++i) boxes.push_back(t.track(frames[i]));
    return boxes;
  };
  const cv::Rect a(100, 80, 48, 40), b(180, 120, 40, 56);
  const std::vector<fdssttracker_box_t> aloneA = run(a), aloneB = run(b);
  std::vector<fdssttracker_box_t> gotA, gotB;
  std::thread ta([&] { gotA = run(a); });
  std::thread tb([&] { gotB = run(b); });
  ta.join();
  tb.join();
  EXPECT_EQ(aloneA, gotA);
  EXPECT_EQ(aloneB, gotB);
}

// Random calls of every kind the interface may meet, then a normal track on the same handle. Small
// frames keep it to a few seconds under the sanitizers.
TEST(ScaletrackInterface, SurvivesARandomAbuseRunAndStaysUsable) {
  cv::RNG rng(20240611);
  const cv::Size sizes[] = {{160, 120}, {96, 64}, {1, 1}, {2, 2}, {3, 7}, {40, 3}, {200, 16}};
  std::vector<cv::Mat> frames;
  for (const cv::Size& s : sizes) frames.push_back(Frame(s));
  const auto anyInt = [&] {
    const int kinds[] = {0, -1, 1, 2, INT_MAX, INT_MIN, -100000, 100000};
    return rng.uniform(0, 3) == 0 ? kinds[rng.uniform(0, 8)] : rng.uniform(-200, 300);
  };
  Handle t;
  for (int i = 0; i < 300; ++i) {
    const cv::Mat& f = frames[rng.uniform(0, static_cast<int>(frames.size()))];
    switch (rng.uniform(0, 4)) {
      case 0:  // any box at all
        t.start(f, cv::Rect(anyInt(), anyInt(), anyInt(), anyInt()));
        break;
      case 1:  // a plausible box, sometimes a pixel or far too large
        t.start(f, cv::Rect(rng.uniform(-20, f.cols), rng.uniform(-20, f.rows), rng.uniform(1, 2 * f.cols + 2),
                            rng.uniform(1, 2 * f.rows + 2)));
        break;
      default: {
        const fdssttracker_box_t box = t.track(f);
        if (!(box == kNone)) {
          EXPECT_LE(box.x, f.cols - 1);
          EXPECT_LE(box.y, f.rows - 1);
          EXPECT_LE(box.width, f.cols);
          EXPECT_LE(box.height, f.rows);
        }
      }
    }
  }

  // A target driven into each edge, then beyond it, on the same handle.
  const cv::Size size(160, 120);
  for (const cv::Point step : {cv::Point(6, 0), cv::Point(-6, 0), cv::Point(0, 6), cv::Point(0, -6)}) {
    t.start(Frame(size), cv::Rect(60, 40, 40, 40));
    cv::Point at(0, 0);
    for (int i = 0; i < 25; ++i) {
      at += step;
      const fdssttracker_box_t box = t.track(Frame(size, at.x, at.y));
      ASSERT_FALSE(box == kNone) << step << " frame " << i;
      EXPECT_LE(box.x, size.width - 1);
      EXPECT_LE(box.y, size.height - 1);
      EXPECT_GT(box.x + box.width, 0);
      EXPECT_GT(box.y + box.height, 0);
    }
  }

  // Still a working tracker.
  t.start(Frame(size), cv::Rect(60, 40, 40, 40));
  const fdssttracker_box_t box = t.track(Frame(size, 4, -3));
  EXPECT_NEAR(64, box.x, 1.5);
  EXPECT_NEAR(37, box.y, 1.5);
}
