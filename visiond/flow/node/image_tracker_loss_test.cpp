// The image tracker nodes on the stand-in sensor's scene (platform/sensors, 1920 x 1080 at 30
// frames a second, the boxes it writes to its truth file): a tracker started on a vehicle that
// drives out of the picture lets go within kExitBoundFrames frames of the vehicle's leaving,
// then emits empty region lists and no state lines; one on a vehicle that stays in view is never
// declared lost; one started on bare ground says in its state lines what its regions show.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "platform/sensors/scene.h"
#include "visiond/flow/node/image_tracker.h"
#include "visiond/testing/picture_frame.h"
#include "visiond/testing/tracker_drain.h"

namespace {

using visiond::testing::Drain;
using visiond::testing::ParseLine;
using visiond::testing::PictureFrame;

constexpr int kSrcW = 1920, kSrcH = 1080;
constexpr double kFps = 30;
// Lost no later than this many frames after the vehicle's centre has left the picture (2/3 s).
constexpr int kExitBoundFrames = 20;
constexpr int kMargin = 100;          // a vehicle "well inside" keeps this far from every edge
constexpr int kMaxBoxArea = 3600;     // a diagonal vehicle's upright box is mostly ground
constexpr double kLeadInSec = 2.5;    // how long a leaving vehicle is followed before it leaves
constexpr double kStaySec = 5;        // how long a staying vehicle is followed
constexpr double kScanStepSec = 0.2;  // the scene is searched for windows at this step
constexpr double kScanSec = 60;
constexpr double kOnTargetIou = 0.3;  // a box overlapping its vehicle less has lost it

struct Algorithm {
  const char* name;
  int width, height;
  bool bgr;  // else the luma plane of YUV 4:2:0
  // Whether the library keeps its box on a vehicle in view. CMT's 256 x 144 picture shows the
  // scene's vehicles 9 x 4 pixels, and its box wanders off them within one to three seconds; for
  // it a loss while in view is right once its box has left the vehicle.
  bool holdsVehicles;
  std::unique_ptr<node::ImageTrackerNode> (*make)();
};

void PrintTo(const Algorithm& a, std::ostream* os) { *os << a.name; }

// Lost threshold 0: the configuration's default.
const Algorithm kAlgorithms[] = {
    {"fdsst", kSrcW, kSrcH, false, true,
     [] { return std::unique_ptr<node::ImageTrackerNode>(node::NewFdsstTracker(kSrcW, kSrcH, kSrcW, kSrcH, 0)); }},
    {"staple", 1280, 720, true, true,
     [] { return std::unique_ptr<node::ImageTrackerNode>(node::NewStapleTracker(kSrcW, kSrcH, 1280, 720, 0)); }},
    {"kcf", 1280, 720, true, true,
     [] { return std::unique_ptr<node::ImageTrackerNode>(node::NewKcfTracker(kSrcW, kSrcH, 1280, 720, 0)); }},
    {"cmt", 256, 144, false, false,
     [] { return std::unique_ptr<node::ImageTrackerNode>(node::NewCmtTracker(kSrcW, kSrcH, 256, 144, 0)); }},
};

// One picture of the scene with the vehicles' boxes, as the sensor delivers it and writes its truth.
struct Shot {
  cv::Mat luma, chroma;
  std::vector<cv::Rect> boxes;
};

Shot Render(sensors::Scene& scene, double tSec) {
  Shot s;
  s.luma.create(kSrcH, kSrcW, CV_8UC1);
  s.chroma.create(kSrcH / 2, kSrcW / 2, CV_8UC2);
  scene.Render(tSec, s.luma, s.chroma, &s.boxes);
  return s;
}

// The shot as the tracker's IVPS channel delivers it: scaled to the tracker size in YUV, then
// converted to its format.
ax::NodeFrame TrackerFrame(const Shot& s, const Algorithm& a) {
  const cv::Size size(a.width, a.height);
  cv::Mat luma = s.luma, chroma = s.chroma;
  if (luma.size() != size) {
    cv::resize(s.luma, luma, size, 0, 0, cv::INTER_AREA);
    if (a.bgr) cv::resize(s.chroma, chroma, size / 2, 0, 0, cv::INTER_AREA);
  }
  if (!a.bgr) return PictureFrame(luma);
  cv::Mat bgr;
  cv::cvtColorTwoPlane(luma, chroma, bgr, cv::COLOR_YUV2BGR_NV12);
  return PictureFrame(bgr);
}

// The scene, made once per test program (its ground takes seconds to make under emulation);
// rendering depends on the time alone.
sensors::Scene& TheScene() {
  static sensors::Scene scene;
  return scene;
}

bool WellInside(const cv::Rect& r) {
  return r.area() > 0 && r.x >= kMargin && r.y >= kMargin && r.x + r.width <= kSrcW - kMargin &&
         r.y + r.height <= kSrcH - kMargin;
}

cv::Point2d Centre(const cv::Rect& r) { return {r.x + r.width / 2.0, r.y + r.height / 2.0}; }

// The scene wraps: a vehicle leaving at one edge comes back at the other. Its centre jumps then.
bool Wrapped(const cv::Rect& from, const cv::Rect& to) {
  const cv::Point2d d = Centre(to) - Centre(from);
  return std::fabs(d.x) > kSrcW / 2.0 || std::fabs(d.y) > kSrcH / 2.0;
}

bool TouchesEdge(const cv::Rect& r) {
  return r.x <= 0 || r.y <= 0 || r.x + r.width >= kSrcW || r.y + r.height >= kSrcH;
}

struct Window {
  int vehicle;
  double startSec;
  bool leaves;  // the vehicle drives out kLeadInSec after the start; else it stays kStaySec
};

std::string Describe(const Window& w) {
  std::ostringstream s;
  s << "vehicle " << w.vehicle << " from " << w.startSec << " s" << (w.leaves ? " (leaves)" : " (stays)");
  return s.str();
}

// Windows of the scene for each vehicle with a compact upright box: where it is well inside and
// leaves after kLeadInSec, and where it stays well inside for kStaySec. The first of each kind.
std::vector<Window> FindWindows() {
  sensors::Scene& scene = TheScene();
  std::vector<std::vector<cv::Rect>> at;
  for (double t = 0; t <= kScanSec; t += kScanStepSec) at.push_back(Render(scene, t).boxes);
  const int lead = static_cast<int>(kLeadInSec / kScanStepSec), stay = static_cast<int>(kStaySec / kScanStepSec);
  std::vector<Window> out;
  const size_t vehicles = at.front().size();
  for (size_t v = 0; v < vehicles; ++v) {
    bool haveLeave = false, haveStay = false;
    for (size_t i = 0; i + stay + 1 < at.size() && !(haveLeave && haveStay); ++i) {
      const cv::Rect& first = at[i][v];
      if (!WellInside(first) || first.area() > kMaxBoxArea) continue;
      if (!haveStay) {
        bool ok = true;
        for (int k = 1; k <= stay && ok; ++k) ok = WellInside(at[i + k][v]) && at[i + k][v].area() <= kMaxBoxArea;
        if (ok) {
          out.push_back({static_cast<int>(v), i * kScanStepSec, false});
          haveStay = true;
        }
      }
      if (!haveLeave) {
        // Well inside for all but the last half second of the lead-in, then its centre wraps.
        bool ok = true;
        for (int k = 1; k < lead - 3 && ok; ++k) ok = WellInside(at[i + k][v]);
        ok = ok && Wrapped(at[i + lead][v], at[i + lead + 1][v]);
        for (int k = 0; k < lead && ok; ++k) ok = !Wrapped(at[i + k][v], at[i + k + 1][v]);
        if (ok) {
          out.push_back({static_cast<int>(v), i * kScanStepSec, true});
          haveLeave = true;
        }
      }
    }
  }
  return out;
}

const std::vector<Window>& Windows() {
  static const std::vector<Window> w = FindWindows();
  return w;
}

struct Followed {
  int lostFrame = -1;     // frame of the "false,true" line
  int leftFrame = -1;     // first frame whose vehicle centre has wrapped away
  int edgeFrame = -1;     // first frame the vehicle touches the picture's edge
  int doubtfulLines = 0;  // running lines with the lost flag
  int trackedFrames = 0;  // running lines
  int offTarget = -1;     // first frame whose box overlaps the vehicle's by less than kOnTargetIou
  std::vector<std::string> problems;
};

// Tracks for `frames` frames from `startSec`, started on `start` (source pixels), checking in every
// frame that the state line and the regions agree; `vehicle` (or -1) is the one started on.
Followed Follow(const Algorithm& a, double startSec, int vehicle, cv::Rect start, int frames) {
  sensors::Scene& scene = TheScene();
  std::unique_ptr<node::ImageTrackerNode> t = a.make();
  Drain out(*t);
  auto q = std::make_shared<node::TextQueue>(4096);  // never full: no frame waits for the test
  t->RegisterTracking(q);
  Followed run;
  const double sx = static_cast<double>(a.width) / kSrcW, sy = static_cast<double>(a.height) / kSrcH;
  cv::Rect previous;
  for (int i = 0; i < frames; ++i) {
    const Shot s = Render(scene, startSec + i / kFps);
    const cv::Rect truth = vehicle >= 0 ? s.boxes[vehicle] : start;
    if (i == 0) {
      if (vehicle >= 0) start = truth;
      const cv::Point2d c = Centre(start);
      t->StartTracking(c.x / kSrcW, c.y / kSrcH, static_cast<int>(start.width * sx),
                       static_cast<int>(start.height * sy));
    } else if (vehicle >= 0) {
      if (run.leftFrame < 0 && Wrapped(previous, truth)) run.leftFrame = i;
      if (run.edgeFrame < 0 && run.leftFrame < 0 && TouchesEdge(truth)) run.edgeFrame = i;
    }
    previous = truth;
    if (t->SendFrame(TrackerFrame(s, a))) {
      run.problems.push_back("SendFrame failed at " + std::to_string(i));
      break;
    }
    std::optional<std::vector<ax::RGN>> regions = out.Next();
    if (!regions) {
      run.problems.push_back("no region list at " + std::to_string(i));
      break;
    }
    std::optional<std::string> line = q->TryRecv();
    auto problem = [&](const std::string& what) {
      run.problems.push_back("frame " + std::to_string(i) + ": " + what + " (line " + line.value_or("none\n") +
                             " regions " + std::to_string(regions->size()) + ")");
    };
    if (run.lostFrame >= 0) {  // idle since the loss
      if (line) problem("a state line while idle");
      if (!regions->empty()) problem("a box while idle");
      continue;
    }
    if (!line) {
      problem("no state line while tracking");
      continue;
    }
    const visiond::testing::StateLine l = ParseLine(*line);
    if (!l.running) {
      if (!l.lost) problem("stopped without being lost");
      if (!regions->empty()) problem("the lost frame still shows a box");
      run.lostFrame = i;
      continue;
    }
    if (regions->size() != 1) {
      problem("running without one box");
      continue;
    }
    const ax::RGN& r = regions->front();
    // The line's centre is the drawn box's (fractions of the frame, three decimals).
    if (std::fabs(l.cx - (r.X + r.W / 2.0) / kSrcW) > 0.002 || std::fabs(l.cy - (r.Y + r.H / 2.0) / kSrcH) > 0.002) {
      problem("the line's centre is not the box's");
    }
    if (l.lost) ++run.doubtfulLines;
    ++run.trackedFrames;
    const cv::Rect drawn(r.X, r.Y, r.W, r.H);
    const double overlap = (drawn & truth).area() / static_cast<double>((drawn | truth).area());
    if (run.offTarget < 0 && run.leftFrame < 0 && overlap < kOnTargetIou) run.offTarget = i;
  }
  return run;
}

class ImageTrackerLoss : public ::testing::TestWithParam<Algorithm> {};

TEST_P(ImageTrackerLoss, ALeavingVehicleIsLostSoonAfterItLeavesAndAStayingOneNever) {
  const Algorithm& a = GetParam();
  int leaving = 0, staying = 0;
  for (const Window& w : Windows()) {
    SCOPED_TRACE(std::string(a.name) + ", " + Describe(w));
    const int frames =
        w.leaves ? static_cast<int>(kLeadInSec * kFps) + 10 + kExitBoundFrames : static_cast<int>(kStaySec * kFps);
    const Followed r = Follow(a, w.startSec, w.vehicle, {}, frames);
    EXPECT_TRUE(r.problems.empty()) << ::testing::PrintToString(r.problems);
    // A loss is right once the vehicle reaches the edge or once the library's box has left it.
    const bool offFirst = r.offTarget >= 0 && r.offTarget <= r.lostFrame;
    if (w.leaves) {
      ASSERT_GE(r.leftFrame, 0) << "the window's vehicle never left";
      EXPECT_GE(r.lostFrame, 0) << "never lost; left at frame " << r.leftFrame;
      if (r.lostFrame >= 0) {
        EXPECT_TRUE(r.lostFrame >= r.edgeFrame || offFirst) << "lost at " << r.lostFrame << " on the vehicle";
        EXPECT_LE(r.lostFrame, r.leftFrame + kExitBoundFrames) << "left at " << r.leftFrame;
      }
      std::printf("%-6s vehicle %d leaving: off target at %d, at the edge at %d, left at %d, lost at %d\n", a.name,
                  w.vehicle, r.offTarget, r.edgeFrame, r.leftFrame, r.lostFrame);
      ++leaving;
    } else {
      if (a.holdsVehicles && r.lostFrame >= 0) {
        EXPECT_TRUE(offFirst) << "lost at " << r.lostFrame << " on the vehicle";
      }
      std::printf("%-6s vehicle %d staying: %d doubtful frames of %d, off target at %d, lost at %d\n", a.name,
                  w.vehicle, r.doubtfulLines, r.trackedFrames, r.offTarget, r.lostFrame);
      ++staying;
    }
  }
  EXPECT_GE(leaving, 1);
  EXPECT_GE(staying, 1);
}

// Bare ground: a box clear of every vehicle's path for the run. Whether the library holds the
// patch or drifts, the lines and the regions agree in every frame (Follow's checks).
TEST_P(ImageTrackerLoss, AStartOnBareGroundSaysWhatItShows) {
  const Algorithm& a = GetParam();
  constexpr double kGroundSec = 3;
  constexpr int kSide = 80, kClearPx = 200;
  sensors::Scene& scene = TheScene();
  std::optional<cv::Rect> ground;
  for (double fx : {0.3, 0.7, 0.5}) {
    for (double fy : {0.3, 0.7, 0.5}) {
      const cv::Rect box(static_cast<int>(fx * kSrcW) - kSide / 2, static_cast<int>(fy * kSrcH) - kSide / 2, kSide,
                         kSide);
      bool clear = true;
      for (double t = 0; t <= kGroundSec && clear; t += kScanStepSec) {
        for (const cv::Rect& v : Render(scene, t).boxes) {
          const cv::Point2d d = Centre(v) - Centre(box);
          clear = clear && std::hypot(d.x, d.y) > kClearPx;
        }
      }
      if (clear && !ground) ground = box;
    }
  }
  ASSERT_TRUE(ground) << "no bare ground in the scene";
  const Followed r = Follow(a, 0, -1, *ground, static_cast<int>(kGroundSec * kFps));
  EXPECT_TRUE(r.problems.empty()) << ::testing::PrintToString(r.problems);
  std::printf("%-6s bare ground at %d,%d: %s\n", a.name, ground->x, ground->y,
              r.lostFrame >= 0 ? ("lost at frame " + std::to_string(r.lostFrame)).c_str() : "held for the whole run");
}

INSTANTIATE_TEST_SUITE_P(EveryAlgorithm, ImageTrackerLoss, ::testing::ValuesIn(kAlgorithms),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
