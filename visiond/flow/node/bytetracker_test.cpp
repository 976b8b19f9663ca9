#include "visiond/flow/node/bytetracker.h"

#include <gtest/gtest.h>

#include <cmath>
#include <future>

#include "visiond/testing/tracker_drain.h"

namespace {

using namespace std::chrono_literals;
using visiond::testing::Drain;
using visiond::testing::Obj;
using visiond::testing::Objects;
using visiond::testing::ParseLine;

// A square moving right and down across a 1920 x 1080 frame: its box in frame i.
ax::DetectObject Square(int i) { return Obj(300 + 6.0 * i, 200 + 3.0 * i, 120, 120, 0.9); }

TEST(ByteTrackerNode, ChoosesOnTheThirdFrameThenFollowsWithStateLines) {
  node::ByteTracker t(1920, 1080, 30);
  Drain out(t);
  auto q = std::make_shared<node::TextQueue>(1);
  t.RegisterTracking(q);
  // Before a request: empty lists and no line.
  ASSERT_FALSE(t.SendFrame(Objects({Square(0)})));
  EXPECT_EQ(out.Next()->size(), 0u);
  EXPECT_FALSE(q->TryRecv());

  // The request near the square's centre; a distractor far away.
  const ax::DetectObject far = Obj(1500, 800, 100, 100);
  t.StartTracking((Square(0).X + 70) / 1920, (Square(0).Y + 50) / 1080, 200, 200);
  ASSERT_FALSE(t.SendFrame(Objects({Square(1), far})));
  ASSERT_FALSE(t.SendFrame(Objects({Square(2), far})));
  EXPECT_EQ(out.Waiting(), 0u);  // the first two frames hand nothing over
  EXPECT_FALSE(q->TryRecv());
  for (int i = 3; i < 90; ++i) {
    auto sent = std::async(std::launch::async, [&] { return t.SendFrame(Objects({far, Square(i)})); });
    std::optional<std::string> line = q->RecvFor(30s);
    ASSERT_TRUE(line) << i;
    ASSERT_FALSE(sent.get());
    const visiond::testing::StateLine l = ParseLine(*line);
    EXPECT_TRUE(l.running) << *line;
    EXPECT_FALSE(l.lost) << *line;
    // The third frame's choice is a candidate of the first two frames (the square of frame 1);
    // after it the box follows the square of each frame.
    const ax::DetectObject truth = Square(i == 3 ? 1 : i);
    EXPECT_NEAR(l.cx, (truth.X + 60) / 1920, 0.02) << i;
    EXPECT_NEAR(l.cy, (truth.Y + 60) / 1080, 0.02) << i;
    std::optional<std::vector<ax::RGN>> regions = out.Next();
    ASSERT_TRUE(regions && regions->size() == 1) << i;
    const ax::RGN& r = regions->front();
    EXPECT_NEAR(r.X, truth.X, 12) << i;
    EXPECT_NEAR(r.W, 120, 12) << i;
    EXPECT_EQ(r.LineWidth, 3);
    EXPECT_EQ(r.Color, 0x00FF00);
  }
}

TEST(ByteTrackerNode, ALostLineComesAfterTheLostThreshold) {
  for (int threshold : {0, 5, 30}) {
    node::ByteTracker t(1920, 1080, threshold);
    Drain out(t);
    auto q = std::make_shared<node::TextQueue>(100);
    t.RegisterTracking(q);
    t.StartTracking((Square(0).X + 60) / 1920, (Square(0).Y + 60) / 1080, 120, 120);
    for (int i = 0; i < 10; ++i) ASSERT_FALSE(t.SendFrame(Objects({Square(i)})));
    while (q->TryRecv()) {
    }
    // The square leaves: frames without detections.
    int lostLines = 0;
    for (int i = 0; i < threshold + 3; ++i) {
      ASSERT_FALSE(t.SendFrame(Objects({})));
      std::optional<std::string> line = q->TryRecv();
      if (i <= threshold) {
        ASSERT_TRUE(line) << threshold << " " << i;
        const visiond::testing::StateLine l = ParseLine(*line);
        EXPECT_TRUE(l.lost);
        // The box stays where it was, and running ends after threshold + 1 unmatched frames.
        EXPECT_EQ(l.running, i < threshold) << threshold << " " << i;
        ++lostLines;
      } else {
        EXPECT_FALSE(line) << threshold << " " << i << ": idle, no line";
      }
    }
    EXPECT_EQ(lostLines, threshold + 1);
  }
}

TEST(ByteTrackerNode, ARequestFarFromEveryDetectionEndsIdleOnTheThirdFrame) {
  node::ByteTracker t(1920, 1080, 30);
  Drain out(t);
  auto q = std::make_shared<node::TextQueue>(10);
  t.RegisterTracking(q);
  t.StartTracking(0.5, 0.5, 200, 200);  // box 860, 440, 200 x 200
  ASSERT_FALSE(t.SendFrame(Objects({Square(0)})));
  ASSERT_FALSE(t.SendFrame(Objects({Square(1)})));
  ASSERT_FALSE(t.SendFrame(Objects({Square(2)})));
  const visiond::testing::StateLine l = ParseLine(*q->TryRecv());
  EXPECT_FALSE(l.running);
  EXPECT_TRUE(l.lost);
  EXPECT_NEAR(l.cx, 0.5, 1e-3);
  EXPECT_NEAR(l.cy, 0.5, 1e-3);
  std::optional<std::vector<ax::RGN>> third = out.Next();
  ASSERT_TRUE(third && third->size() == 1);
  EXPECT_EQ(third->front().X, 860);
  EXPECT_EQ(third->front().Y, 440);
  EXPECT_EQ(third->front().W, 200);
  EXPECT_EQ(third->front().H, 200);
  ASSERT_FALSE(t.SendFrame(Objects({Square(3)})));
  EXPECT_EQ(out.Next()->size(), 0u);
  EXPECT_FALSE(q->TryRecv());
}

TEST(ByteTrackerNode, RegionFramesCountAsDetectionsAndStopClearsTheBox) {
  node::ByteTracker t(1920, 1080, 30);
  Drain out(t);
  auto regionsOf = [](const ax::DetectObject& o) {
    ax::RGN r;
    r.X = static_cast<int>(o.X);
    r.Y = static_cast<int>(o.Y);
    r.W = static_cast<int>(o.W);
    r.H = static_cast<int>(o.H);
    return ax::MakeRegionsFrame({r}, 0);
  };
  // (A request exactly on a region would equal it and count as no candidate: a little off.)
  t.StartTracking((Square(0).X + 65) / 1920, (Square(0).Y + 60) / 1080, 120, 120);
  for (int i = 0; i < 6; ++i) ASSERT_FALSE(t.SendFrame(regionsOf(Square(i))));
  for (int i = 2; i < 6; ++i) {
    std::optional<std::vector<ax::RGN>> r = out.Next();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->size(), 1u) << i;
  }
  t.StopTracking();
  ASSERT_FALSE(t.SendFrame(regionsOf(Square(6))));
  EXPECT_EQ(out.Next()->size(), 0u);
}

TEST(ByteTrackerNode, WithdrawingTheQueueReleasesAWaitingFrame) {
  node::ByteTracker t(1920, 1080, 30);
  Drain out(t);
  auto q = std::make_shared<node::TextQueue>(1);
  t.RegisterTracking(q);
  t.StartTracking((Square(0).X + 60) / 1920, (Square(0).Y + 60) / 1080, 120, 120);
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(t.SendFrame(Objects({Square(i)})));  // the queue is full now
  auto waiting = std::async(std::launch::async, [&] { return t.SendFrame(Objects({Square(3)})); });
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
  t.RegisterTracking(nullptr);
  EXPECT_FALSE(waiting.get());
  EXPECT_TRUE(q->TryRecv());
  EXPECT_FALSE(q->TryRecv());  // the waiting line was dropped
  ASSERT_FALSE(t.SendFrame(Objects({Square(4)})));
  EXPECT_FALSE(q->TryRecv());
}

}  // namespace
