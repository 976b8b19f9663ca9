// The tracking branch of a pipeline on the stand-in SDK and sensor: which tracker each algorithm
// builds, and the image trackers following a moving square that the sensor plays from a clip.
#include "visiond/flow_ipc/tracking_branch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "ax_test.h"
#include "libs/streamserver/testing/running_server.h"
#include "testing/clips.h"
#include "testing/payload_root.h"
#include "testing/temp_dir.h"
#include "testing/tracking_sequence.h"
#include "testing/wait.h"
#include "visiond/flow/flow.h"
#include "visiond/flow_ipc/pipeline_manager.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kServerJson = R"({"listen": "127.0.0.1", "rtsp": {"enabled": true, "port": 0}})";
constexpr int kW = 640, kH = 360, kFps = 30;

ax::Config TrackingChannel(const std::string& algorithm) {
  ax::Config c;
  c.Src = "vin://imx415?width=640&height=360";
  c.Type = "h264";
  c.Framerate = kFps;
  c.Width = kW;
  c.Height = kH;
  c.InfoOsd = false;
  c.DigitalZoom = 1;
  c.Track.Enable = true;
  c.Track.Algorithm = algorithm;
  c.Track.LostThreshold = 30;
  c.Track.PredictThreshold = 3;
  c.Track.SelectWaitThreshold = 2;
  c.Track.SelectDistanceThreshold = 10000;
  c.Track.IoUThreshold = 0.1;
  return c;
}

// The moving square: slow enough that the sensor's pace and the clip's own agree within a few
// frames, long enough to be followed for 3 s and more. The clip plays it there and back, so its
// loop has no jump however many frames a slow tracker lets pass.
testkit::tracking::Options Square() {
  testkit::tracking::Options o;
  o.frame = cv::Size(kW, kH);
  o.frames = 6 * kFps;
  o.target = cv::Size2d(80, 80);
  o.path = cv::Point2d(180, 0);
  o.zoom = 0;
  o.periods = 0.5;  // from left to right once
  return o;
}

class TrackingPipelines : public ::testing::Test {
 protected:
  void SetUp() override {
    AX_TEST_Reset();
    std::string err;
    ASSERT_TRUE(server_.Start(kServerJson, &err)) << err;
  }
  void TearDown() override {
    flow::StopPumps();
    flow::JoinPumps();
    manager_.reset();
    AX_TEST_Reset();
    server_.Stop();
    unsetenv("PAYLOAD_SENSOR_SOURCE");
  }

  flow_ipc::Pipeline* Build(const ax::Config& c) {
    configs_ = ax::MakeConfigs({c});
    ax::Result<std::unique_ptr<flow_ipc::PipelineManager>> m = flow_ipc::MakePipelineManager(configs_, *server_);
    EXPECT_TRUE(m.ok()) << m.error().str();
    if (!m.ok()) return nullptr;
    manager_ = std::move(*m);
    ax::Result<flow_ipc::Pipeline*> p = manager_->BuildPipeline(0, configs_[0]);
    EXPECT_TRUE(p.ok()) << p.error().str();
    return p.ok() ? *p : nullptr;
  }

  // The square's clip, made once per test from the sequence's frames played forwards and then
  // backwards: the square stands still at either end, where the loop joins.
  static int HeldSeconds() { return 5 * testkit::TimeScale(); }
  std::string SquareClip(const testkit::tracking::Sequence& seq) {
    const fs::path raw = scratch_.path() / "square.bgr";
    {
      std::ofstream out(raw, std::ios::binary);
      cv::Mat bgr;
      for (int i = 0; i < seq.size(); ++i) {
        seq.render(i, bgr);
        out.write(reinterpret_cast<const char*>(bgr.data), static_cast<std::streamsize>(bgr.total() * 3));
      }
    }
    const fs::path clip = scratch_.path() / "square.mp4";
    EXPECT_TRUE(testkit::MakeClip(
        {.rate = 0,
         .input = {"-f", "rawvideo", "-pix_fmt", "bgr24", "-s", "640x360", "-r", "30", "-i", raw.string()},
         .seconds = 0,
         // Held still at its start first: a busy machine may take seconds from the pipeline's
         // start to the tracker's first frame, which must still show the square where it is asked.
         .filter = "split[forth][b];[b]reverse[back];[forth][back]concat=n=2:v=1,tpad=start_mode=clone:start_duration=" +
                   std::to_string(HeldSeconds()),
         .preset = "",
         .crf = 12},
        clip));
    return clip.string();
  }

  testkit::TempDir scratch_;
  testkit::PayloadRoot root_{"/mnt/mmc"};
  streamserver::testing::RunningServer server_;
  ax::Configs configs_;
  std::unique_ptr<flow_ipc::PipelineManager> manager_;
};

TEST_F(TrackingPipelines, EachAlgorithmBuildsItsTracker) {
  const std::pair<const char*, const char*> cases[] = {
      {"cmt", "CmtTracker"},       {"kcf", "KcfTracker"},        {"fdsst", "FdsstTracker"}, {"staple", "StapleTracker"},
      {"simple", "SimpleTracker"}, {"bytetrack", "ByteTracker"}, {"", "ByteTracker"},       {"KCF", "ByteTracker"},
  };
  for (auto [algorithm, label] : cases) {
    SCOPED_TRACE(algorithm);
    flow_ipc::Pipeline* p = Build(TrackingChannel(algorithm));
    ASSERT_NE(p, nullptr);
    ASSERT_NE(p->TrackerNode(), nullptr);
    EXPECT_EQ(p->TrackerNode()->Label(), label);
    EXPECT_FALSE(p->StartTracking(0.5, 0.5, 40, 40));
    EXPECT_FALSE(p->RegisterTracking(nullptr));
    EXPECT_FALSE(p->StopTracking());
    flow::StopPumps();
    flow::JoinPumps();
    manager_.reset();
    AX_TEST_Reset();
  }
}

TEST_F(TrackingPipelines, ADetectionFedTrackerWithoutDetectionReceivesNothing) {
  flow_ipc::Pipeline* p = Build(TrackingChannel("bytetrack"));
  ASSERT_NE(p, nullptr);
  auto q = std::make_shared<node::TextQueue>(1);
  ASSERT_FALSE(p->RegisterTracking(q));
  ASSERT_FALSE(p->StartTracking(0.5, 0.5, 40, 40));
  EXPECT_FALSE(q->RecvFor(500ms));  // no object list ever comes: no line
}

class ImageTrackingOnTheSensor : public TrackingPipelines, public ::testing::WithParamInterface<const char*> {};

TEST_P(ImageTrackingOnTheSensor, StateLinesFollowTheSquareOnItsPath) {
  const testkit::tracking::Sequence seq(Square());
  const std::string clip = SquareClip(seq);
  ASSERT_FALSE(clip.empty());
  setenv("PAYLOAD_SENSOR_SOURCE", clip.c_str(), 1);
  const ax::Config c = TrackingChannel(GetParam());
  flow_ipc::Pipeline* p = Build(c);
  ASSERT_NE(p, nullptr);
  auto q = std::make_shared<node::TextQueue>(1);
  ASSERT_FALSE(p->RegisterTracking(q));

  // The square starts still at the left of its path: ask for it there.
  const cv::Rect2d first = seq.box(0);
  const std::string algorithm = GetParam();
  const double scale = algorithm == "cmt" ? 256.0 / kW : algorithm == "fdsst" ? 1.0 : 1280.0 / kW;
  const int size = static_cast<int>(first.width * scale);
  ASSERT_FALSE(p->StartTracking((first.x + first.width / 2) / kW, (first.y + first.height / 2) / kH, size, size));

  // Every line lies on the square's path (within 0.02 of where the square was in some frame), and
  // the centre travels along it line by line: never back by more than that from the furthest it
  // has been, until it is 0.1 past where it started. Lines wait for the reader, so they count
  // frames tracked, not seconds.
  auto onPath = [&](double cx, double cy) {
    double best = 1e9;
    for (int i = 0; i < seq.size(); ++i) {
      const cv::Rect2d b = seq.box(i);
      best = std::min(best, std::hypot(cx - (b.x + b.width / 2) / kW, cy - (b.y + b.height / 2) / kH));
    }
    return best;
  };
  int lines = 0;
  // The next line's centre, checked on the path.
  auto next = [&](double* cx) {
    std::optional<std::string> line = q->RecvFor(20s);
    ASSERT_TRUE(line) << algorithm;
    double x = 0, y = 0;
    char run[8] = {}, lost[8] = {};
    ASSERT_EQ(std::sscanf(line->c_str(), "%5[a-z],%5[a-z],%lf,%lf", run, lost, &x, &y), 4) << *line;
    EXPECT_STREQ(run, "true");
    EXPECT_STREQ(lost, "false") << *line;
    EXPECT_LT(onPath(x, y), 0.02) << algorithm << ": " << *line;
    *cx = x;
    ++lines;
  };
  const double from = (first.x + first.width / 2) / kW;
  double furthest = 0;
  // Within the first way across.
  while (furthest < from + 0.1 && lines < HeldSeconds() * kFps + seq.size()) {
    double cx = 0;
    ASSERT_NO_FATAL_FAILURE(next(&cx));
    EXPECT_GT(cx, furthest - 0.02) << algorithm << ": line " << lines << " went back";
    furthest = std::max(furthest, cx);
  }
  EXPECT_GT(furthest, from + 0.1) << algorithm << ": the box moved with the square";
  // Thirty lines in all, however long a loaded machine takes for them.
  for (double cx = 0; lines < 30;) ASSERT_NO_FATAL_FAILURE(next(&cx));
  ASSERT_FALSE(p->StopTracking());
  // After the stop no more lines come: the one queued and the one waiting for room (made from the
  // frame in flight) are drained until the queue stays quiet, and then none follows.
  int late = 0;
  while (late <= 2 && q->RecvFor(2s)) ++late;
  EXPECT_LE(late, 2) << algorithm;
  EXPECT_FALSE(q->RecvFor(500ms)) << algorithm;
}

INSTANTIATE_TEST_SUITE_P(EveryImageTracker, ImageTrackingOnTheSensor,
                         ::testing::Values("cmt", "kcf", "fdsst", "staple"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
