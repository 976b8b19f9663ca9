// The detector node on the colour test models: construction and its checks, one object list per
// picture on every path, the switch, the hand-over point of one, and the stand-in sensor's
// vehicles found in every frame of a real chain (sensor input => source processor => IVPS at
// the model's input => detector).
#include "visiond/flow/node/detecter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <opencv2/imgproc.hpp>

#include "ax_test.h"
#include "testing/sdk_test.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"
#include "visiond/ax/joint/testing/colour_model.h"
#include "visiond/ax/npu/npu.h"
#include "visiond/ax/pool/pool.h"
#include "visiond/ax/sensor/sensor.h"
#include "visiond/ax/sys/views.h"
#include "visiond/flow/flow.h"
#include "visiond/flow/node/ivps.h"
#include "visiond/flow/node/src_processor_ivps.h"
#include "visiond/flow/node/vin.h"
#include "visiond/testing/id_sets.h"

namespace {

using namespace std::chrono_literals;

// The model sees the whole source, so its 640 x 640 pixels map to the source by 1920 / 640 = 3
// across and 1080 / 640 = 1.6875 down.
const ax::RGN kCrop{.X = 0, .Y = 0, .W = 1920, .H = 1080};

// The models are written once for the whole program.
const std::string& ModelPath(const std::string& form) {
  // The function-local statics outlive the single test, so later tests reuse the files; a
  // reference into the map stays valid when more forms are added.
  static testkit::TempDir dir("models");
  static std::map<std::string, std::string> made;
  auto it = made.find(form);
  if (it != made.end()) return it->second;
  const std::string path = dir.file(form + ".onnx");
  EXPECT_EQ(testkit::MakeColourModel(path, form), "");
  return made[form] = path;
}

ax::DetectConfig Config(const std::string& form, const std::string& type) {
  ax::DetectConfig c;
  c.Enable = true;
  c.Model = ModelPath(form);
  c.ModelType = type;
  c.Classes = testkit::kColourClasses;
  c.ProbThreshold = 0.25f;
  c.NmsThreshold = 0.45f;
  return c;
}

// SetUp resets the SDK's test state before the flow starts, and TearDown frees the pictures and
// ends the pumps. A test's nodes are locals of its body, so they are gone before the pictures they
// were sent are freed.
class DetecterTest : public ::testing::Test {
 protected:
  visiond::testing::IdSetsScope ids_;  // first: given back after everything else

  void SetUp() override {
    AX_TEST_Reset();
    ASSERT_FALSE(flow::Init());
  }
  void TearDown() override {
    for (const ax::NodeFrame& f : images_) npu::FreeCvImage(*sys::NpuImageOf(f));
    flow::StopPumps();
    flow::JoinPumps();
    AX_TEST_Reset();
  }
  // A B,G,R picture of field green with a red patch at (100, 120) 22 x 17 and a blue one at
  // (300, 300) 10 x 40.
  ax::NodeFrame Picture(int w = 640, int h = 640, ax::AX_IMG_FORMAT_E format = ax::AX_FORMAT_BGR888) {
    ax::Result<ax::NodeFrame> f = npu::GenCvImage(w, h, format);
    EXPECT_TRUE(f.ok());
    images_.push_back(*f);
    if (format == ax::AX_FORMAT_BGR888) {
      cv::Mat bgr(h, w, CV_8UC3, sys::NpuImageOf(*f)->pVir);
      bgr.setTo(cv::Scalar(60, 140, 80));
      cv::rectangle(bgr, cv::Rect(100, 120, 22, 17), testkit::kColourBgr[0], -1);
      cv::rectangle(bgr, cv::Rect(300, 300, 10, 40), testkit::kColourBgr[1], -1);
    }
    return *f;
  }
  std::vector<ax::NodeFrame> images_;
};

// Takes one list, waiting for it if need be, and checks its kind, its layer and that its timestamp
// is within 60 s (60e6 microseconds) of now. The objects are copied out because the frame ends
// with this call. ReleaseFrame is left out, as the detector's does nothing.
std::vector<ax::DetectObject> Take(node::Detecter& d) {
  node::FrameResult got = d.GetFrame(nullptr);
  EXPECT_TRUE(got.frame) << got.err.str();
  if (!got.frame) return {};
  EXPECT_EQ(got.frame->Type, ax::NodeFrameObjects);
  EXPECT_EQ(got.frame->RgnIndex, 0);
  const int64_t nowUs =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  EXPECT_NEAR(static_cast<double>(got.frame->Timestamp), static_cast<double>(nowUs), 60e6);
  const std::vector<ax::DetectObject>* objects = ax::ObjectsOf(*got.frame);
  EXPECT_NE(objects, nullptr);
  return objects ? *objects : std::vector<ax::DetectObject>{};
}

// Walks a table of model form, decoder type and class count, and expects either a built node or an
// error that starts with the given text. The models fit 6 classes: 5 or 7 make their outputs
// disagree with the decoder's layout.
TEST_F(DetecterTest, ConstructionStopsAtAModelThatDoesNotFitItsDecoder) {
  struct Case {
    std::string form, type;
    size_t classes;
    std::string error;  // start of the error; empty: built
  };
  const Case cases[] = {
      {"v8", "yolov8", 6, ""},
      {"v5", "yolov5", 6, ""},
      {"v5", "", 6, ""},                // anything but "yolov8" is YOLOv5
      {"v8", "YOLOv8", 6, "yolov5:"},   // exact, case-sensitive
      {"v8", "yolov8 ", 6, "yolov5:"},  // no trailing space either
      {"v8", "yolov8", 5, "yolov8:"},   // the class count sets the layout
      {"v5", "yolov5", 7, "yolov5:"},
      {"none", "yolov8", 6, "open "},
  };
  for (const Case& c : cases) {
    ax::DetectConfig cfg = Config(c.form == "none" ? "v8" : c.form, c.type);
    if (c.form == "none") cfg.Model += ".missing";
    cfg.Classes->resize(c.classes, "extra");
    ax::Result<std::unique_ptr<node::Detecter>> d = node::NewDetecter(1920, 1080, kCrop, cfg);
    if (c.error.empty()) {
      ASSERT_TRUE(d.ok()) << c.form << " " << c.type << ": " << d.error().str();
      EXPECT_EQ((*d)->Label(), "Detecter");
      EXPECT_EQ((*d)->GetModId(), ax::AX_ID_MIN);
      EXPECT_EQ((*d)->LetterBoxWidth(), 640);
      EXPECT_EQ((*d)->ImageFormat(), ax::AX_FORMAT_BGR888);
      EXPECT_TRUE((*d)->Running());
    } else {
      ASSERT_FALSE(d.ok()) << c.form << " '" << c.type << "'";
      EXPECT_EQ(d.error().str().rfind(c.error, 0), 0u) << d.error().str();
    }
  }
}

// Drives both decoders through good, refused and stopped pictures on one thread. That works only
// because each SendFrame is followed by a Take: the queue holds one list, so a second SendFrame
// without a Take between would wait for ever.
TEST_F(DetecterTest, EachPictureGivesOneListInSourcePixelsAndOtherFramesAnEmptyOne) {
  for (const char* form : {"v5", "v8"}) {
    ax::Result<std::unique_ptr<node::Detecter>> made =
        node::NewDetecter(1920, 1080, kCrop, Config(form, form == std::string("v8") ? "yolov8" : "yolov5"));
    ASSERT_TRUE(made.ok()) << made.error().str();
    node::Detecter& d = **made;

    ASSERT_FALSE(d.SendFrame(Picture()));
    std::vector<ax::DetectObject> objects = Take(d);
    ASSERT_EQ(objects.size(), 2u) << form;
    for (const ax::DetectObject& o : objects) {
      const bool red = o.Category == "red";
      // The red patch: x 100..122, y 120..137 of 640 x 640, on 1920 x 1080.
      EXPECT_NEAR(o.X, red ? 300 : 900, 6) << form;
      // The blue patch: x 300 x 3 = 900, width 10 x 3 = 30, y 300 x 1.6875 = 506.25, height 40 x
      // 1.6875 = 67.5. The tolerances allow 2 model pixels across (6 / 3) and a little over 2 down
      // (4 / 1.6875).
      EXPECT_NEAR(o.W, red ? 66 : 30, 6) << form;
      EXPECT_NEAR(o.Y, (red ? 120 : 300) * 1.6875, 4) << form;
      EXPECT_NEAR(o.H, (red ? 17 : 40) * 1.6875, 4) << form;
      EXPECT_GT(o.Confidence, 0.25);
      EXPECT_EQ(o.Id, 0);
    }
    EXPECT_GE(objects[0].Confidence, objects[1].Confidence);

    // Frames the model cannot take: refused, an empty list handed on all the same.
    ax::NodeFrame bytes;
    bytes.Type = ax::NodeFrameBytes;
    // One frame each for a wrong size, pixel format and kind; CheckInput turns them away before
    // the model runs.
    const ax::NodeFrame refused[] = {Picture(320, 320), Picture(640, 640, ax::AX_FORMAT_RGB888), bytes};
    for (const ax::NodeFrame& f : refused) {
      EXPECT_TRUE(d.SendFrame(f)) << form;
      EXPECT_TRUE(Take(d).empty());
    }

    d.StopDetect();
    EXPECT_FALSE(d.SendFrame(Picture()));
    EXPECT_TRUE(Take(d).empty());
    EXPECT_FALSE(d.SendFrame(bytes));  // stopped: nothing is run, nothing refused
    EXPECT_TRUE(Take(d).empty());
    d.StartDetect();
    EXPECT_FALSE(d.SendFrame(Picture()));
    EXPECT_EQ(Take(d).size(), 2u);
  }
}

// Feeds two pictures from a second thread and takes nothing until the first list is queued, which
// holds the feeder in its second SendFrame.
TEST_F(DetecterTest, TheSecondPictureWaitsUntilTheFirstListIsTaken) {
  ax::Result<std::unique_ptr<node::Detecter>> made = node::NewDetecter(1920, 1080, kCrop, Config("v8", "yolov8"));
  ASSERT_TRUE(made.ok());
  node::Detecter& d = **made;
  const ax::NodeFrame picture = Picture();
  std::atomic<int> sent{0};
  std::jthread feeder([&] {
    for (int i = 0; i < 2; ++i) {
      EXPECT_FALSE(d.SendFrame(picture));
      sent.fetch_add(1);
    }
  });
  // Both conditions are needed: the list is queued inside SendFrame, so Queued can reach 1 before
  // the feeder has counted the send.
  testkit::WaitFor([&] { return sent.load() >= 1 && d.Queued() >= 1; }, 60s);
  ASSERT_EQ(d.Queued(), 1u);
  EXPECT_EQ(sent.load(), 1);  // the second cannot be handed on while the first waits
  EXPECT_EQ(Take(d).size(), 2u);
  EXPECT_EQ(Take(d).size(), 2u);
  // The second list can be taken before its SendFrame has returned and been counted, so the count
  // is read after the join.
  feeder.join();
  EXPECT_EQ(sent.load(), 2);
}

// The vehicles of one 640 x 640 picture, found by colour: boxes in picture pixels of the blobs
// that stand clear (inside the picture, away from every other blob and from the sensor's frame
// counter at the top left).
std::vector<std::pair<int, cv::Rect>> Vehicles(const cv::Mat& bgr) {
  constexpr double kNear = 70;    // B,G,R distance from a vehicle's colour
  constexpr int kMinArea = 30;    // pixels
  constexpr int kClearance = 45;  // pixels to the next blob
  std::vector<std::pair<int, cv::Rect>> all;
  for (int c = 0; c < static_cast<int>(testkit::kColourClasses.size()); ++c) {
    cv::Mat diff, dist, mask;
    cv::Mat colour(bgr.size(), CV_8UC3, testkit::kColourBgr[c]);
    cv::absdiff(bgr, colour, diff);
    // Floats are needed before squaring, since 8-bit values would saturate at 255. The squares of
    // the three channels are then summed and rooted into a distance: a difference of (30, 40, 0)
    // gives 50 and is below kNear, (60, 60, 0) gives about 85 and is not.
    diff.convertTo(diff, CV_32FC3);
    cv::multiply(diff, diff, diff);
    cv::transform(diff, dist, cv::Matx13f(1, 1, 1));
    cv::sqrt(dist, dist);
    mask = dist < kNear;
    // One blob per vehicle: the dark windscreen splits a vehicle's colour in two.
    cv::morphologyEx(mask, mask, cv::MORPH_CLOSE, cv::getStructuringElement(cv::MORPH_ELLIPSE, {7, 7}));
    cv::Mat labels, stats, centroids;
    const int n = cv::connectedComponentsWithStats(mask, labels, stats, centroids);
    // Label 0 is the background, so the blobs start at 1.
    for (int i = 1; i < n; ++i) {
      if (stats.at<int>(i, cv::CC_STAT_AREA) < kMinArea) continue;
      all.emplace_back(c, cv::Rect(stats.at<int>(i, cv::CC_STAT_LEFT), stats.at<int>(i, cv::CC_STAT_TOP),
                                   stats.at<int>(i, cv::CC_STAT_WIDTH), stats.at<int>(i, cv::CC_STAT_HEIGHT)));
    }
  }
  std::vector<std::pair<int, cv::Rect>> clear;
  // A box must keep 2 pixels from each edge, as a vehicle touching it may be cut off.
  const cv::Rect inside(2, 2, bgr.cols - 4, bgr.rows - 4);
  const cv::Rect counter(0, 0, 160, 60);
  for (size_t i = 0; i < all.size(); ++i) {
    const cv::Rect& r = all[i].second;
    if ((r & inside) != r || (r & counter).area() > 0) continue;
    // A box at (200, 200) of 20 x 10 grows to (155, 155) of 110 x 100, and another blob reaching
    // into that rules it out. The comparison runs over all blobs, since one dropped at the edge
    // can still crowd its neighbour.
    const cv::Rect grown(r.x - kClearance, r.y - kClearance, r.width + 2 * kClearance, r.height + 2 * kClearance);
    bool alone = true;
    for (size_t j = 0; j < all.size(); ++j) alone = alone && (i == j || (grown & all[j].second).area() == 0);
    if (alone) clear.push_back(all[i]);
  }
  return clear;
}

// Linked nodes carry real frames from the sensor to the IVPS, and the test itself moves each
// picture on to the detector, so it can read the pixels first. Vehicles finds the expected boxes
// by colour, and each must have a detection of its class close by; extra detections are not
// counted as failures.
TEST_F(DetecterTest, TheSensorsMovingVehiclesAreFoundInEveryFrameWithinAFewPixels) {
  sensor::Made sns = sensor::New("imx415", [](sensor::Option& o) {
    o.Width = 1920;
    o.Height = 1080;
  });
  ASSERT_FALSE(sns.err);
  ax::Result<std::unique_ptr<node::Vin>> vin = node::NewVin(sns.sensor, "");
  ASSERT_TRUE(vin.ok()) << vin.error().str();
  ax::PoolConfig spPool{
      .Width = 1920, .WidthStride = 1920, .Height = 1080, .BlkCnt = 4, .PixelFmt = ax::AX_FORMAT_YUV420_SEMIPLANAR};
  ASSERT_TRUE(pool::CreatePool(spPool).ok());
  node::SrcProcessorIvpsMade src =
      node::NewSrcProcessorIvps(**vin, 1920, 1080, {0, 0, 0, 0, 0, 0}, spPool.PoolId, false);
  ASSERT_FALSE(src.err) << src.err.str();
  ax::PoolConfig branch{
      .Width = 1920, .WidthStride = 1920, .Height = 1080, .BlkCnt = 2, .PixelFmt = ax::AX_FORMAT_YUV420_SEMIPLANAR};
  ASSERT_TRUE(pool::CreatePool(branch).ok());
  ax::Result<std::unique_ptr<node::Ivps>> ivps =
      node::NewIvps(1920, 1080, ax::AX_FORMAT_YUV420_SEMIPLANAR, 1, branch.PoolId);
  ASSERT_TRUE(ivps.ok());
  ASSERT_FALSE((*ivps)->ConfigFilter(0, "enable", {640, 640}));
  ASSERT_FALSE((*ivps)->ConfigFilter(0, "format", {65}));
  ASSERT_FALSE(flow::Link(**vin, *src.node, true));
  ASSERT_FALSE(flow::Link(*src.node, **ivps, true));
  ax::Result<std::unique_ptr<node::Detecter>> made = node::NewDetecter(1920, 1080, kCrop, Config("v8", "yolov8"));
  ASSERT_TRUE(made.ok()) << made.error().str();
  node::Detecter& d = **made;

  // Four model pixels in source pixels: 12 across and 6.75 down.
  constexpr double kNearX = 4 * 3.0, kNearY = 4 * 1.6875;
  int vehicles = 0;
  for (int frame = 0; frame < 40; ++frame) {
    node::FrameResult got = (*ivps)->GetFrameTimeout(30000);
    ASSERT_TRUE(got.frame) << got.err.str();
    const AX_VIDEO_FRAME_T* v = sys::VideoFrameOf(*got.frame);
    // The matrix is a view of the frame's memory, not a copy, so the boxes must be found before
    // ReleaseFrame. The stride counts pixels, and 3 bytes each make the row step: 640 gives 1920.
    const cv::Mat bgr(640, 640, CV_8UC3, reinterpret_cast<void*>(static_cast<uintptr_t>(v->u64VirAddr[0])),
                      v->u32PicStride[0] * 3);
    const std::vector<std::pair<int, cv::Rect>> truth = Vehicles(bgr);
    EXPECT_FALSE(d.SendFrame(*got.frame));
    // SendFrame has finished with the picture when it returns, so the frame can go back before the
    // list is taken.
    EXPECT_FALSE((*ivps)->ReleaseFrame(*got.frame));
    const std::vector<ax::DetectObject> objects = Take(d);
    for (const auto& [cls, r] : truth) {
      ++vehicles;
      const double x0 = r.x * 3.0, x1 = (r.x + r.width) * 3.0;
      const double y0 = r.y * 1.6875, y1 = (r.y + r.height) * 1.6875;
      auto hit = std::find_if(objects.begin(), objects.end(), [&, cls = cls](const ax::DetectObject& o) {
        // Within four pixels of the model's 640 x 640 input, mapped to the source.
        return o.Category == testkit::kColourClasses[cls] && std::abs(o.X - x0) <= kNearX &&
               std::abs(o.X + o.W - x1) <= kNearX && std::abs(o.Y - y0) <= kNearY && std::abs(o.Y + o.H - y1) <= kNearY;
      });
      std::string seen;
      for (const ax::DetectObject& o : objects) {
        seen += " " + o.Category + "@" + std::to_string(static_cast<int>(o.X)) + "," +
                std::to_string(static_cast<int>(o.Y)) + "-" + std::to_string(static_cast<int>(o.X + o.W)) + "," +
                std::to_string(static_cast<int>(o.Y + o.H));
      }
      EXPECT_NE(hit, objects.end()) << "frame " << frame << ": " << testkit::kColourClasses[cls] << " at " << x0 << ","
                                    << y0 << " - " << x1 << "," << y1 << " not found among" << seen;
    }
  }
  // Guards against passing with little to check: the 40 frames must yield more than one clear
  // vehicle each on average.
  EXPECT_GT(vehicles, 40);  // most frames show several vehicles clear of the others
  // The pumps are stopped and joined before the nodes they work on are taken down, from the
  // detector back to the sensor input.
  flow::StopPumps();
  flow::JoinPumps();
  d.Close();
  (*ivps)->Destory();
  src.node.reset();
  (*vin)->Destory();
}

}  // namespace
