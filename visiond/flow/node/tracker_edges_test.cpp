// Tracker boxes at the edges of a 1920 x 1080 frame and wholly outside it, as the gimbal board
// sees them: the ByteTrack node hands its box on as it is (truncated only), the simple tracker
// limits X, Y, W and H each to the frame, and in both a box outside the frame still aims the
// gimbal (it is never dropped).
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "visiond/flow/node/bytetracker.h"
#include "visiond/flow/node/gbc.h"
#include "visiond/flow/node/simple_tracker.h"
#include "visiond/testing/tracker_drain.h"

namespace {

using visiond::testing::Drain;
using visiond::testing::Obj;
using visiond::testing::Objects;

constexpr int kW = 1920, kH = 1080;
constexpr int kBoxW = 200, kBoxH = 100;

// The angle word of the board's frame: offset 30 horizontal, 34 vertical (little-endian host).
float AngleAt(const gbc::Frame& f, size_t offset) {
  float v;
  std::memcpy(&v, f.data() + offset, sizeof v);
  return v;
}
int Command(const gbc::Frame& f) { return f[2] >> 3; }

struct Aim {
  ax::RGN box;
  float h = 0, v = 0;
  int command = -1;
};

// The region list goes to a gimbal-board node without a port; the frame it would send is read back.
Aim Through(const std::vector<ax::RGN>& regions) {
  Aim a;
  if (regions.empty()) return a;
  a.box = regions.front();
  std::unique_ptr<node::Gbc> g = node::NewGbc(kW, kH);
  EXPECT_FALSE(g->SendFrame(ax::MakeRegionsFrame(regions, 0)));
  const gbc::Frame f = g->Pkt();
  a.h = AngleAt(f, 30);
  a.v = AngleAt(f, 34);
  a.command = Command(f);
  return a;
}

ax::TrackConfig SimpleConfig() {
  ax::TrackConfig c;
  c.Enable = true;
  c.Algorithm = "simple";
  c.LostThreshold = 30;
  c.PredictThreshold = 3;
  c.SelectWaitThreshold = 2;
  c.SelectDistanceThreshold = 10000;
  c.IoUThreshold = 0.1;
  return c;
}

// The first region of the simple tracker for a request centred at (cx, cy) pixels.
std::vector<ax::RGN> Simple(double cx, double cy) {
  node::SimpleTracker t(kW, kH, SimpleConfig());
  Drain out(t);
  t.StartTracking(cx / kW, cy / kH, kBoxW, kBoxH);
  EXPECT_FALSE(t.SendFrame(Objects({})));
  return out.Next().value_or(std::vector<ax::RGN>{});
}

// The ByteTrack node's first region after it chose the detection lying where it was asked.
std::vector<ax::RGN> ByteTrack(double cx, double cy) {
  node::ByteTracker t(kW, kH, 30);
  Drain out(t);
  const ax::DetectObject box = Obj(cx - kBoxW / 2.0, cy - kBoxH / 2.0, kBoxW, kBoxH);
  t.StartTracking(cx / kW, cy / kH, kBoxW, kBoxH);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(t.SendFrame(Objects({box})));
  return out.Next().value_or(std::vector<ax::RGN>{});
}

TEST(TrackerEdges, BoxesPastAnEdgeOrOutsideTheFrameAimTheGimbalAsEachTrackerGivesThem) {
  struct Want {
    int X, Y, W, H;
    float h, v;  // degrees x 0.3, as the board's angle words carry them
  };
  struct Case {
    const char* name;
    double cx, cy;  // the requested centre in pixels
    Want byteTrack, simple;
  };
  // Angles: 0.3 x atan(tan(half field of view) x (2 x centre / extent - 1)) in degrees, with half
  // fields of view of 54.7 (horizontal) and 30.2 (vertical) degrees.
  const Case cases[] = {
      {"left", 0, 540, {-100, 490, 200, 100, -16.41f, 0.0f}, {0, 490, 200, 100, -15.5035f, 0.0f}},
      {"right", 1920, 540, {1820, 490, 200, 100, 16.41f, 0.0f}, {1820, 490, 200, 100, 16.41f, 0.0f}},
      {"top", 960, 0, {860, -50, 200, 100, 0.0f, -9.06f}, {860, 0, 200, 100, 0.0f, -8.3519f}},
      {"bottom", 960, 1080, {860, 1030, 200, 100, 0.0f, 9.06f}, {860, 1030, 200, 100, 0.0f, 9.06f}},
      {"wholly outside", 2200, 540, {2100, 490, 200, 100, 18.3811f, 0.0f}, {1920, 490, 200, 100, 17.1991f, 0.0f}},
  };
  for (const Case& c : cases) {
    for (const auto& [tracker, regions, want] : {std::tuple{"bytetrack", ByteTrack(c.cx, c.cy), c.byteTrack},
                                                 std::tuple{"simple", Simple(c.cx, c.cy), c.simple}}) {
      ASSERT_EQ(regions.size(), 1u) << c.name << " " << tracker;
      const Aim a = Through(regions);
      // The ByteTrack library smooths the box it is given: within a pixel.
      const int slack = std::string(tracker) == "bytetrack" ? 1 : 0;
      EXPECT_NEAR(a.box.X, want.X, slack) << c.name << " " << tracker;
      EXPECT_NEAR(a.box.Y, want.Y, slack) << c.name << " " << tracker;
      EXPECT_NEAR(a.box.W, want.W, slack) << c.name << " " << tracker;
      EXPECT_NEAR(a.box.H, want.H, slack) << c.name << " " << tracker;
      EXPECT_NEAR(a.h, want.h, 0.02) << c.name << " " << tracker;
      EXPECT_NEAR(a.v, want.v, 0.02) << c.name << " " << tracker;
      EXPECT_EQ(a.command, gbc::GBC_CMD_TRACK) << c.name << " " << tracker;  // the box is followed
    }
  }
}

}  // namespace
