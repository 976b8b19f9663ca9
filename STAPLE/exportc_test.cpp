// libblendtrack through its four functions only, as visiond calls it.
#include "STAPLE/exportc.h"

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <filesystem>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "STAPLE/testing/textured_frames.hpp"

bool operator==(const stapletracker_box_t& a, const stapletracker_box_t& b) {
  return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}
std::ostream& operator<<(std::ostream& os, const stapletracker_box_t& b) {
  return os << b.x << "," << b.y << " " << b.width << "x" << b.height;
}

namespace {

using staple::testing::TexturedFrame;

constexpr stapletracker_box_t kZeroBox{0, 0, 0, 0};

// The size exactly, the corner within two pixels: an update on the start frame may move by a pixel.
void ExpectStartBox(const cv::Rect& want, const stapletracker_box_t& got) {
  EXPECT_EQ(want.width, got.width) << got;
  EXPECT_EQ(want.height, got.height) << got;
  EXPECT_LE(std::abs(want.x - got.x), 2) << got;
  EXPECT_LE(std::abs(want.y - got.y), 2) << got;
}

// Lines of out in the timing line's form, and the count of all lines.
int TimingLines(const std::string& out, int* all = nullptr) {
  static const std::regex line("update: [0-9]+\\.[0-9]{6}, train: [0-9]+\\.[0-9]{6} ");
  std::istringstream in(out);
  std::string s;
  int timing = 0, total = 0;
  while (std::getline(in, s)) {
    ++total;
    if (std::regex_match(s, line)) ++timing;
  }
  if (all != nullptr) *all = total;
  return timing;
}

// Every library call runs with standard output captured into what it printed, so gtest's own
// messages stay visible.
std::string printed;

void StartOn(stapletracker_handle_t* handle, const void* image, int width, int height, const cv::Rect& box) {
  testing::internal::CaptureStdout();
  stapletracker_start(handle, image, width, height, box.x, box.y, box.width, box.height);
  printed += testing::internal::GetCapturedStdout();
}

stapletracker_box_t TrackOn(stapletracker_handle_t* handle, const void* image, int width, int height) {
  testing::internal::CaptureStdout();
  const stapletracker_box_t box = stapletracker_track(handle, image, width, height);
  printed += testing::internal::GetCapturedStdout();
  return box;
}

// What the library printed since the last call.
std::string TakePrinted() { return std::exchange(printed, std::string()); }

class Interface : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(nullptr, handle_);
    printed.clear();
  }
  void TearDown() override { stapletracker_release(handle_); }

  void Start(const cv::Mat& frame, const cv::Rect& box) { StartOn(handle_, frame.data, frame.cols, frame.rows, box); }
  stapletracker_box_t Track(const cv::Mat& frame) { return TrackOn(handle_, frame.data, frame.cols, frame.rows); }

  testkit::WorkDir cwd_;
  stapletracker_handle_t* handle_ = stapletracker_create();
  const cv::Mat frame_ = TexturedFrame({1280, 720}, 31);
};

TEST(InterfaceRelease, OfANullHandleReturnsAtOnce) { stapletracker_release(nullptr); }

TEST_F(Interface, ATrackBeforeAnyStartReturnsTheZeroBoxAndPrintsNothing) {
  EXPECT_EQ(kZeroBox, Track(frame_));
  EXPECT_EQ(kZeroBox, TrackOn(nullptr, frame_.data, frame_.cols, frame_.rows));
  StartOn(nullptr, frame_.data, frame_.cols, frame_.rows, {10, 10, 40, 40});
  EXPECT_EQ("", TakePrinted());
}

TEST_F(Interface, EveryTrackPrintsOneTimingLineAndTheFirstKeepsTheStartSize) {
  Start(frame_, {500, 300, 100, 50});
  EXPECT_EQ("", TakePrinted());
  for (int i = 0; i < 4; ++i) {
    const stapletracker_box_t box = Track(frame_);
    const std::string out = TakePrinted();
    int lines = 0;
    EXPECT_EQ(1, TimingLines(out, &lines)) << out;
    EXPECT_EQ(1, lines) << out;
    if (i == 0) ExpectStartBox({500, 300, 100, 50}, box);
  }
}

TEST_F(Interface, TrainingLeavesTheBackgroundPatchInTheWorkingDirectory) {
  const std::filesystem::path picture = cwd_.path() / "im_patch_bg.jpg";
  Start(frame_, {500, 300, 100, 50});
  ASSERT_TRUE(std::filesystem::exists(picture));
  Track(frame_);
  const cv::Mat written = cv::imread(picture.string());
  EXPECT_EQ(cv::Size(178, 127), written.size());
  EXPECT_EQ(CV_8UC3, written.type());
}

// A target of its own texture and colours moves over a textured ground by whole pixels: frame k
// shows it at the start box plus offset k. The template response is the cell grid's response
// upsampled bilinearly, so its peak sits on a cell: the box is as exact as the colour response
// makes it within half a cell (cell_size / resize_factor image pixels), plus half a pixel of box
// rounding. Small targets, whose cells are about a pixel, follow within 1 px.
TEST_F(Interface, FollowsKnownShiftsWithinHalfATemplateCell) {
  struct Case {
    cv::Rect start;
    double tolerance;  // pixels, of the box centre
  };
  const Case cases[] = {
      {{600, 300, 30, 20}, 1.0},   // cell 1.3 px
      {{700, 380, 40, 40}, 1.5},   // cell 2.0 px
      {{500, 300, 100, 50}, 2.5},  // cell 3.9 px
  };
  const cv::Point offsets[] = {{2, 0}, {3, -2}, {1, -3}, {-1, -1}, {-3, 1}, {-4, 3}, {-2, 5}, {1, 6},
                               {3, 4}, {5, 2},  {6, -1}, {4, -3},  {2, -4}, {0, -2}, {0, 0}};
  for (const Case& c : cases) {
    cv::RNG rng(32);
    const cv::Mat ground =
        testkit::tracking::Texture({1280, 720}, rng, cv::Scalar(40, 70, 50), cv::Scalar(150, 190, 160));
    const cv::Mat target =
        testkit::tracking::Texture(c.start.size(), rng, cv::Scalar(20, 60, 120), cv::Scalar(120, 200, 255));
    auto frameAt = [&](cv::Point offset) {
      cv::Mat frame = ground.clone();
      target.copyTo(frame(c.start + offset));
      return frame;
    };
    Start(frameAt({0, 0}), c.start);
    for (const cv::Point offset : offsets) {
      const stapletracker_box_t box = Track(frameAt(offset));
      const cv::Point2d centre(box.x + box.width / 2.0, box.y + box.height / 2.0);
      const cv::Point2d want(c.start.x + c.start.width / 2.0 + offset.x, c.start.y + c.start.height / 2.0 + offset.y);
      EXPECT_LE(std::abs(centre.x - want.x), c.tolerance) << c.start << " offset " << offset << " box " << box;
      EXPECT_LE(std::abs(centre.y - want.y), c.tolerance) << c.start << " offset " << offset << " box " << box;
      // Misplaced by up to half a cell, the scale samples may wander by a few steps of 2 %.
      EXPECT_NEAR(c.start.width, box.width, 0.1 * c.start.width) << box;
    }
  }
}

TEST_F(Interface, ASecondStartFollowsTheNewBox) {
  // Two distinct targets on a plain ground.
  cv::Mat frame(480, 640, CV_8UC3, cv::Scalar(90, 110, 100));
  TexturedFrame({60, 40}, 33).copyTo(frame(cv::Rect(80, 80, 60, 40)));
  TexturedFrame({50, 50}, 34).copyTo(frame(cv::Rect(450, 300, 50, 50)));
  Start(frame, {80, 80, 60, 40});
  for (int i = 0; i < 3; ++i) Track(frame);
  Start(frame, {450, 300, 50, 50});
  ExpectStartBox({450, 300, 50, 50}, Track(frame));
}

struct RefusedCase {
  const char* name;
  cv::Size frame;  // declared size; the pixels passed are frame_'s
  bool null_image;
  cv::Rect box;
};
void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

const RefusedCase kRefused[] = {
    {"ZeroWidth", {1280, 720}, false, {100, 100, 0, 40}},
    {"NegativeHeight", {1280, 720}, false, {100, 100, 40, -5}},
    {"RightOfTheFrame", {1280, 720}, false, {1280, 100, 40, 40}},
    {"BelowTheFrame", {1280, 720}, false, {100, 720, 40, 40}},
    {"LeftOfTheFrame", {1280, 720}, false, {-40, 100, 40, 40}},
    {"AboveTheFrame", {1280, 720}, false, {100, -60, 40, 60}},
    {"FarOffWithoutOverflow", {1280, 720}, false, {INT_MIN, INT_MIN, INT_MAX, INT_MAX}},
    {"LargerThanTheFrame", {1280, 720}, false, {0, 0, 1281, 100}},
    {"EightToOne", {1280, 720}, false, {400, 300, 160, 20}},
    {"OneToEight", {1280, 720}, false, {400, 300, 20, 160}},
    {"BackgroundUnder3x3", {4, 3}, false, {1, 1, 2, 1}},
    {"ForegroundEmpty", {26, 68}, false, {5, 30, 20, 1}},
    {"FrameUnder3x3", {2, 2}, false, {0, 0, 1, 1}},
    {"FrameNegative", {-1280, 720}, false, {0, 0, 10, 10}},
    {"FrameOverTheLimit", {40000, 10}, false, {0, 0, 10, 10}},
    {"NullImage", {1280, 720}, true, {100, 100, 40, 40}},
};

class RefusedStart : public Interface, public testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedStart, LeavesTheHandleIdleUntilAGoodStart) {
  const RefusedCase& c = GetParam();
  Start(frame_, {500, 300, 100, 50});
  Track(frame_);
  EXPECT_EQ(1, TimingLines(TakePrinted()));
  StartOn(handle_, c.null_image ? nullptr : frame_.data, c.frame.width, c.frame.height, c.box);
  EXPECT_EQ(kZeroBox, Track(frame_));
  EXPECT_EQ(kZeroBox, Track(frame_));
  EXPECT_EQ("", TakePrinted());

  Start(frame_, {200, 150, 60, 60});
  ExpectStartBox({200, 150, 60, 60}, Track(frame_));
  EXPECT_EQ(1, TimingLines(TakePrinted()));
}

INSTANTIATE_TEST_SUITE_P(Boxes, RefusedStart, testing::ValuesIn(kRefused),
                         [](const testing::TestParamInfo<RefusedCase>& info) { return std::string(info.param.name); });

TEST_F(Interface, ABoxPartlyOutsideOrAsLargeAsTheFrameIsTracked) {
  // 7:1 first: every start may lower the scale sample factor for the starts after it.
  const cv::Rect accepted[] = {{400, 300, 140, 20}, {-30, 200, 80, 60}, {1250, 690, 60, 60}, {0, 0, 1280, 720}};
  for (const cv::Rect box : accepted) {
    Start(frame_, box);
    const stapletracker_box_t got = Track(frame_);
    EXPECT_EQ(box.width, got.width) << box;
    EXPECT_EQ(box.height, got.height) << box;
  }
  EXPECT_EQ(4, TimingLines(TakePrinted()));
}

TEST_F(Interface, AFactorLoweredByEarlierStartsCanRefuseAnElongatedBox) {
  // After a square start the 7:1 box's scale sample is 6 normalised pixels high (8 on a fresh handle).
  Start(frame_, {600, 340, 40, 40});
  Start(frame_, {400, 300, 140, 20});
  EXPECT_EQ(kZeroBox, Track(frame_));
  stapletracker_handle_t* fresh = stapletracker_create();
  StartOn(fresh, frame_.data, frame_.cols, frame_.rows, {400, 300, 140, 20});
  EXPECT_NE(kZeroBox, TrackOn(fresh, frame_.data, frame_.cols, frame_.rows));
  stapletracker_release(fresh);
}

TEST_F(Interface, FramesOfAnotherSizeThanTheStartOnesAreTracked) {
  Start(frame_, {500, 300, 100, 50});
  const cv::Mat smaller = frame_(cv::Rect(0, 0, 800, 500)).clone();
  EXPECT_NE(kZeroBox, Track(smaller));
  EXPECT_EQ(kZeroBox, TrackOn(handle_, smaller.data, 2, 2));  // unusable: zero box, model kept
  EXPECT_NE(kZeroBox, Track(smaller));
  EXPECT_EQ(2, TimingLines(TakePrinted()));
}

// Handles share nothing: two tracking on two threads give what each gives alone.
TEST(InterfaceThreads, HandlesOnTwoThreadsTrackAsTheyDoOneAfterTheOther) {
  testkit::WorkDir cwd;
  const cv::Mat scene = TexturedFrame({720, 480}, 36);
  auto run = [&](cv::Rect start, cv::Point step) {
    std::vector<stapletracker_box_t> boxes;
    stapletracker_handle_t* handle = stapletracker_create();
    for (int i = 0; i < 5; ++i) {
      const cv::Mat frame = scene(cv::Rect(cv::Point(40, 40) - step * i, cv::Size(640, 400))).clone();
      if (i == 0) {
        stapletracker_start(handle, frame.data, frame.cols, frame.rows, start.x, start.y, start.width, start.height);
      } else {
        boxes.push_back(stapletracker_track(handle, frame.data, frame.cols, frame.rows));
      }
    }
    stapletracker_release(handle);
    return boxes;
  };
  const cv::Rect a(100, 100, 60, 40), b(400, 250, 50, 50);
  testing::internal::CaptureStdout();
  const std::vector<stapletracker_box_t> aloneA = run(a, {2, 1});
  const std::vector<stapletracker_box_t> aloneB = run(b, {-1, 3});
  std::vector<stapletracker_box_t> threadA, threadB;
  std::thread ta([&] { threadA = run(a, {2, 1}); });
  std::thread tb([&] { threadB = run(b, {-1, 3}); });
  ta.join();
  tb.join();
  EXPECT_EQ(16, TimingLines(testing::internal::GetCapturedStdout()));
  EXPECT_EQ(aloneA, threadA);
  EXPECT_EQ(aloneB, threadB);
}

TEST(InterfaceSymbols, OnlyTheFourFunctionsAreExported) {
  const testkit::RunResult nm = testkit::Run({"nm", "-D", "--defined-only", BLENDTRACK_PATH});
  ASSERT_EQ(0, nm.status) << nm.out;
  std::set<std::string> names;
  std::istringstream in(nm.out);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string address, type, name;
    if (fields >> address >> type >> name) names.insert(name);
  }
  EXPECT_EQ((std::set<std::string>{"stapletracker_create", "stapletracker_release", "stapletracker_start",
                                   "stapletracker_track"}),
            names)
      << nm.out;
}

// Random calls with frames and boxes of every kind, a fixed sequence of them; nothing may crash,
// and a handle is usable afterwards. Run under ASan by the sanitizer presets.
TEST(InterfaceAbuse, RandomCallsNeverCrash) {
  testkit::WorkDir cwd;
  std::mt19937 rng(20240601);
  auto pick = [&](std::initializer_list<int> values) {
    std::uniform_int_distribution<size_t> d(0, values.size() - 1);
    return *(values.begin() + d(rng));
  };
  auto uniform = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };

  // Three live handles and a null one.
  std::vector<stapletracker_handle_t*> handles{stapletracker_create(), stapletracker_create(), stapletracker_create(),
                                               nullptr};
  std::vector<uint8_t> pixels;
  cv::Size usual(160, 120);  // the size most frames keep, as a camera's do
  auto frame = [&](int& w, int& h) -> const void* {
    const int kind = uniform(0, 9);
    if (kind < 5) {
      w = usual.width;
      h = usual.height;
    } else if (kind < 8) {
      w = pick({3, 4, 9, uniform(3, 64), uniform(64, 320)});
      h = pick({3, 5, uniform(3, 48), uniform(48, 240)});
      if (uniform(0, 5) == 0) usual = cv::Size(uniform(64, 320), uniform(48, 240));
    } else {
      w = pick({-5, 0, 1, 2, 40000});
      h = pick({-1, 0, 2, 3, 100});
    }
    if (uniform(0, 19) == 0) return nullptr;
    if (w < 3 || h < 3 || w > 32768) {
      pixels.assign(16, 0);  // never read: the frame is refused
      return pixels.data();
    }
    pixels.resize(static_cast<size_t>(w) * h * 3);
    switch (uniform(0, 2)) {
      case 0:
        std::fill(pixels.begin(), pixels.end(), uint8_t(uniform(0, 255)));
        break;  // no gradient at all
      case 1:
        for (uint8_t& p : pixels) p = static_cast<uint8_t>(rng());
        break;
      default:
        for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint8_t>((i / 3 % w) * 7 + (i / 3 / w) * 3);
    }
    return pixels.data();
  };

  // The seed's 400 calls; a slow build (sanitizers on a loaded machine) stops after two minutes,
  // but never before the calls and tracks needed below came.
  const auto start = std::chrono::steady_clock::now();
  int calls = 0, tracked = 0;
  const auto more = [&] {
    return calls < 400 &&
           (std::chrono::steady_clock::now() - start < std::chrono::minutes(2) || calls <= 10 || tracked <= 5);
  };
  for (; more(); ++calls) {
    stapletracker_handle_t*& handle = handles[uniform(0, static_cast<int>(handles.size()) - 1)];
    int w = 0, h = 0;
    switch (uniform(0, 19)) {
      case 0:
        stapletracker_release(handle);
        if (handle != nullptr) handle = stapletracker_create();
        break;
      case 1:
      case 2:
      case 3:
      case 4: {
        const void* image = frame(w, h);
        const int span = std::max(1, std::abs(w));
        const int rise = std::max(1, std::abs(h));
        int x, y, bw, bh;
        if (uniform(0, 2) > 0) {  // something a user could draw, partly outside at most
          bw = uniform(std::max(1, span / 10), std::max(1, span / 2));
          bh = uniform(std::max(1, rise / 10), std::max(1, rise / 2));
          x = uniform(-bw / 2, span - bw / 2);
          y = uniform(-bh / 2, rise - bh / 2);
        } else {
          bw = pick({-3, 0, 1, 2, 5, 20, span / 2, span, span + 5, INT_MAX});
          bh = pick({-1, 0, 1, 3, 8, 30, rise / 3, rise, INT_MAX});
          x = pick({INT_MIN, -span, uniform(-span, span), 0, span - 1, INT_MAX});
          y = pick({INT_MIN, uniform(-rise, rise), 0, rise - 1, INT_MAX});
        }
        StartOn(handle, image, w, h, {x, y, bw, bh});
        break;
      }
      default: {
        const void* image = frame(w, h);
        const stapletracker_box_t box = TrackOn(handle, image, w, h);
        if (handle == nullptr) {
          EXPECT_EQ(kZeroBox, box);
        }
        if (!(box == kZeroBox)) ++tracked;
      }
    }
  }
  for (stapletracker_handle_t* handle : handles) stapletracker_release(handle);
  fprintf(stderr, "abuse run: %d calls, %d tracks that found a box\n", calls, tracked);
  EXPECT_GT(calls, 10);
  EXPECT_GT(tracked, 5);  // the run reached the tracker itself, not only the refusals

  // Still a working library.
  stapletracker_handle_t* handle = stapletracker_create();
  const cv::Mat good = TexturedFrame({320, 240}, 35);
  StartOn(handle, good.data, good.cols, good.rows, {100, 80, 50, 40});
  ExpectStartBox({100, 80, 50, 40}, TrackOn(handle, good.data, good.cols, good.rows));
  stapletracker_release(handle);
}

}  // namespace
