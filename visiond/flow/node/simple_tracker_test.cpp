/*
 * Feeds made-up detections to the tracker on a 1920x1080 frame and checks its two outputs: the
 * region list that comes out for a frame and, when a queue is registered, a text line with the
 * tracking state. A start point and box size go in first, then frames one at a time. Both outputs
 * are collected before the next frame is sent, so an assertion speaks about one known frame.
 * Positions follow simple arithmetic, which lets the expected pixels be worked out by hand.
 */
#include "visiond/flow/node/simple_tracker.h"

#include <gtest/gtest.h>

#include <future>

#include "visiond/testing/tracker_drain.h"

namespace {

using namespace std::chrono_literals;
using visiond::testing::Drain;
using visiond::testing::Obj;
using visiond::testing::Objects;
using visiond::testing::ParseLine;
using visiond::testing::StateLine;

ax::TrackConfig Config(int lost = 30, int predict = 3, int selectWait = 2, double selectDistance = 10000,
                       double iou = 0.1) {
  ax::TrackConfig c;
  c.Enable = true;
  c.Algorithm = "simple";
  c.LostThreshold = lost;
  c.PredictThreshold = predict;
  c.SelectWaitThreshold = selectWait;
  c.SelectDistanceThreshold = selectDistance;
  c.IoUThreshold = iou;
  return c;
}

// Moves 6 px right and 3 px down a frame; at 89, the largest index used, the left edge is at 834
// and the top at 467, so the square never meets the frame border.
ax::DetectObject Square(int i) { return Obj(300 + 6.0 * i, 200 + 3.0 * i, 120, 120, 0.9); }

// Sends a frame and takes its line (when one is expected) and its region list.
struct Step {
  std::optional<StateLine> line;
  std::vector<ax::RGN> regions;
};
Step Send(node::SimpleTracker& t, Drain& out, node::TextQueue& q, const ax::NodeFrame& f) {
  EXPECT_FALSE(t.SendFrame(f));
  Step s;
  std::optional<std::vector<ax::RGN>> r = out.Next();
  EXPECT_TRUE(r);
  if (r) s.regions = *r;
  // Read without waiting and only after the region list, so an empty line means none was queued by
  // the time the list came out.
  if (std::optional<std::string> l = q.TryRecv()) s.line = ParseLine(*l);
  return s;
}

TEST(SimpleTrackerNode, FollowsAMovingSquareAndReportsItsCentre) {
  node::SimpleTracker t(1920, 1080, Config());
  Drain out(t);
  auto q = std::make_shared<node::TextQueue>(10);
  t.RegisterTracking(q);
  Step idle = Send(t, out, *q, Objects({Square(0)}));
  EXPECT_TRUE(idle.regions.empty());
  EXPECT_FALSE(idle.line);
  // Pixel (365, 255) with a 100x100 box: 5 px off the square's centre (360, 260) on both axes and
  // smaller than its 120 px, so the choice must tolerate a near miss.
  t.StartTracking((Square(0).X + 65) / 1920, (Square(0).Y + 55) / 1080, 100, 100);
  for (int i = 1; i < 90; ++i) {
    // The distant object is listed first, so simply taking the first detection would fail the
    // centre checks.
    Step s = Send(t, out, *q, Objects({Obj(1500, 900, 80, 80), Square(i)}));
    ASSERT_TRUE(s.line) << i;
    EXPECT_TRUE(s.line->running);
    EXPECT_FALSE(s.line->lost);
    if (i > 15) {  // the filter has caught up with the square's speed
      EXPECT_NEAR(s.line->cx, (Square(i).X + 60) / 1920, 0.02) << i;
      EXPECT_NEAR(s.line->cy, (Square(i).Y + 60) / 1080, 0.02) << i;
    }
    ASSERT_EQ(s.regions.size(), 1u);
    EXPECT_EQ(s.regions[0].LineWidth, 3);
  }
}

TEST(SimpleTrackerNode, PredictsForFewFramesThenReportsTheFrameCentreThenStops) {
  node::SimpleTracker t(1920, 1080, Config(/*lost=*/5, /*predict=*/3));
  Drain out(t);
  auto q = std::make_shared<node::TextQueue>(10);
  t.RegisterTracking(q);
  t.StartTracking((Square(0).X + 65) / 1920, (Square(0).Y + 55) / 1080, 100, 100);
  Step last;
  for (int i = 1; i < 30; ++i) last = Send(t, out, *q, Objects({Square(i)}));
  ASSERT_TRUE(last.line);
  const double vx = last.line->cx;  // centre before the square vanishes
  double prevX = last.regions[0].X;
  double step = 0;
  // With lost 5 and predict 3, empty frames 1 and 2 move the box, 3 to 5 report the centre while
  // still running, and 6 reports running as false with an empty list.
  for (int k = 1; k <= 7; ++k) {
    Step s = Send(t, out, *q, Objects({}));
    ASSERT_TRUE(s.line) << k;
    EXPECT_TRUE(s.line->lost);
    if (k <= 2) {  // carried by the filter: twice the velocity a frame
      EXPECT_GT(s.line->cx, vx);
      ASSERT_EQ(s.regions.size(), 1u);
      const double moved = s.regions[0].X - prevX;
      // The square moved 6 px a frame; the filter's velocity lags it a little.
      EXPECT_GT(moved, 8) << k;
      EXPECT_LT(moved, 14) << k;
      // At k 1 there is no earlier predicted step to compare with; step is still 0.
      if (k == 2) {
        EXPECT_NEAR(moved, step, 1);
      }
      step = moved;
      prevX = s.regions[0].X;
    } else {  // the frame centre, the box where it is
      EXPECT_DOUBLE_EQ(s.line->cx, 0.5) << k;
      EXPECT_DOUBLE_EQ(s.line->cy, 0.5) << k;
      if (!s.regions.empty()) {
        // prevX is no longer updated in this branch, so the box must stay where frame 2 left it.
        EXPECT_EQ(s.regions[0].X, prevX) << k;
      }
    }
    EXPECT_EQ(s.line->running, k <= 5) << k;  // lost 6 > 5: stopped
    EXPECT_EQ(s.regions.empty(), k > 5) << k;
    if (k > 6) FAIL() << "a line after the node stopped";
    if (k == 6) break;
  }
  Step after = Send(t, out, *q, Objects({}));
  EXPECT_FALSE(after.line);
  EXPECT_TRUE(after.regions.empty());
}

TEST(SimpleTrackerNode, WithSelectWaitZeroTheSecondFrameWithoutAChoiceMakesItIdle) {
  node::SimpleTracker t(1920, 1080, Config(30, 3, /*selectWait=*/0));
  Drain out(t);
  auto q = std::make_shared<node::TextQueue>(10);
  t.RegisterTracking(q);
  t.StartTracking(0.5, 0.5, 100, 100);
  // The square's centre (360, 260) is 600 px left of and 280 px above the start point (960, 540).
  Step first = Send(t, out, *q, Objects({Square(0)}));  // tried, nothing near
  ASSERT_TRUE(first.line);
  EXPECT_TRUE(first.line->running);
  EXPECT_TRUE(first.line->lost);
  // This object is centred exactly on the start point, so only the elapsed wait can rule it out.
  Step second = Send(t, out, *q, Objects({Obj(910, 490, 100, 100)}));  // too late
  EXPECT_FALSE(second.line);
  EXPECT_TRUE(second.regions.empty());
  // The first frame chooses when the candidate is near.
  t.StartTracking(0.5, 0.5, 100, 100);
  Step chosen = Send(t, out, *q, Objects({Obj(905, 485, 100, 100)}));
  ASSERT_TRUE(chosen.line);
  EXPECT_FALSE(chosen.line->lost);
  Step follow = Send(t, out, *q, Objects({Obj(907, 486, 100, 100)}));
  ASSERT_TRUE(follow.line);
  EXPECT_FALSE(follow.line->lost);
}

TEST(SimpleTrackerNode, BoxesAreDrawnWithEachValueLimitedToTheFrame) {
  node::SimpleTracker t(1920, 1080, Config());
  Drain out(t);
  auto q = std::make_shared<node::TextQueue>(10);
  t.StartTracking(20.0 / 1920, 540.0 / 1080, 200, 100);  // reaches 80 px past the left edge
  Step s = Send(t, out, *q, Objects({}));
  ASSERT_EQ(s.regions.size(), 1u);
  EXPECT_EQ(s.regions[0].X, 0);
  EXPECT_EQ(s.regions[0].W, 200);        // drawn from 0 with its width
  // Centred on 960, the box would run from -1040 to 2960, so both its left edge and its width have
  // to be limited.
  t.StartTracking(0.5, 0.5, 4000, 100);  // wider than the frame
  s = Send(t, out, *q, Objects({}));
  ASSERT_EQ(s.regions.size(), 1u);
  EXPECT_EQ(s.regions[0].X, 0);
  EXPECT_EQ(s.regions[0].W, 1920);
}

TEST(SimpleTrackerNode, StopEmitsOneEmptyListEvenWhenIdle) {
  node::SimpleTracker t(1920, 1080, Config());
  Drain out(t);
  ASSERT_FALSE(t.StopTracking());
  std::optional<std::vector<ax::RGN>> r = out.Next();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
  t.StartTracking(0.5, 0.5, 100, 100);
  ASSERT_FALSE(t.SendFrame(Objects({})));
  EXPECT_EQ(out.Next()->size(), 1u);
  ASSERT_FALSE(t.StopTracking());
  EXPECT_TRUE(out.Next()->empty());
  // A frame sent after the stop still yields a list, now empty, because the node is idle again.
  ASSERT_FALSE(t.SendFrame(Objects({})));
  EXPECT_TRUE(out.Next()->empty());
}

}  // namespace
