/*
 * Checks the text, width and region helpers against fixed values, and the stream's rules for a put
 * that has to wait. The stream tests use queues with room for one line: a first put fills the
 * queue, and a second, run in its own task, is held. They then withdraw or replace the
 * registration, read a line or request a stop, and check both the held put's answer and what each
 * queue contains.
 */
#include "visiond/flow/tracking_common.h"
#include "testing/wait.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <future>
#include <limits>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Waits (up to a deadline) until a put is held in the stream.
bool Held(const node::TrackingStream& s) {
  // Put gives up the stream's lock while it waits, so the count can be read meanwhile. Tests call
  // this before they change the registration or stop; otherwise the change could come before the
  // put, and no waiting put would be tested.
  return testkit::WaitFor([&] { return s.Waiting() > 0; }, 30s, 1ms);
}

TEST(TrackingCommon, StateLineForms) {
  // The decimals are rounded, not cut: 0.9996 below becomes 1.000. Values outside 0 to 1 are
  // printed as they are, sign included.
  EXPECT_EQ(node::TrackingStateLine(true, false, 0.5, 0.25), "true,false,0.500,0.250\n");
  EXPECT_EQ(node::TrackingStateLine(false, true, 0.12349, 1.0), "false,true,0.123,1.000\n");
  EXPECT_EQ(node::TrackingStateLine(true, true, -0.0104, 0.9996), "true,true,-0.010,1.000\n");
}

TEST(TrackingCommon, LineWidthIsTheWidthOver720RoundedUp) {
  // 720 and 721 sit on either side of a step, and 0 stands for a frame without a size.
  const std::pair<int, int> cases[] = {{1920, 3}, {720, 1}, {721, 2}, {256, 1}, {1280, 2}, {3840, 6}, {0, 0}};
  for (auto [width, want] : cases) EXPECT_EQ(node::TrackerLineWidth(width), want) << width;
}

// Regions as the trackers give them: truncated only (ByteTrack and image trackers) or with each
// value limited to the frame (simple tracker), on a 1920 x 1080 frame.
TEST(TrackingCommon, RegionsAreTruncatedAndTheLimitedFormKeepsEachValueInTheFrame) {
  struct Box {
    int X, Y, W, H;
  };
  struct Case {
    const char* name;
    double x, y, w, h;
    bool made;
    Box truncated, limited;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // The limited form treats each value by itself. "past the bottom right" is unchanged although
  // 1900 + 100 passes 1920, while "wholly outside" has X cut from 2000 to 1920 and Y raised from
  // -300 to 0.
  const Case cases[] = {
      {"inside", 10.9, 20.5, 100.7, 50.2, true, {10, 20, 100, 50}, {10, 20, 100, 50}},
      {"past the left edge", -40.7, 100, 200, 100, true, {-40, 100, 200, 100}, {0, 100, 200, 100}},
      {"wider than the frame", -100, 0, 3000, 100, true, {-100, 0, 3000, 100}, {0, 0, 1920, 100}},
      {"past the bottom right", 1900, 1000, 100, 200, true, {1900, 1000, 100, 200}, {1900, 1000, 100, 200}},
      {"wholly outside", 2000, -300, 50, 50, true, {2000, -300, 50, 50}, {1920, 0, 50, 50}},
      {"empty", 100, 100, 0, 50, true, {100, 100, 0, 50}, {100, 100, 0, 50}},
      {"negative size", 100, 100, -50, 50, true, {100, 100, -50, 50}, {100, 100, 0, 50}},
      {"huge", 1e300, -1e300, 1e300, 1e300, true, {INT_MAX, INT_MIN, INT_MAX, INT_MAX}, {1920, 0, 1920, 1080}},
      {"not a number", nan, 100, 50, 50, false, {}, {}},
      {"infinite", 100, 100, inf, 50, false, {}, {}},
  };
  for (const Case& c : cases) {
    const std::optional<ax::RGN> t = node::TrackerRegion(c.x, c.y, c.w, c.h, 3);
    const std::optional<ax::RGN> l = node::LimitedTrackerRegion(c.x, c.y, c.w, c.h, 1920, 1080, 3);
    ASSERT_EQ(t.has_value(), c.made) << c.name;
    ASSERT_EQ(l.has_value(), c.made) << c.name;
    // Both optionals are empty here, so reading them below would be undefined.
    if (!c.made) continue;
    // Both forms must agree in everything but the box, so the same checks run over each.
    for (const auto& [got, want] : {std::pair{*t, c.truncated}, std::pair{*l, c.limited}}) {
      EXPECT_EQ(got.X, want.X) << c.name;
      EXPECT_EQ(got.Y, want.Y) << c.name;
      EXPECT_EQ(got.W, want.W) << c.name;
      EXPECT_EQ(got.H, want.H) << c.name;
      EXPECT_EQ(got.Type, ax::AX_IVPS_RGN_TYPE_RECT);
      EXPECT_EQ(got.Color, 0x00FF00);
      EXPECT_EQ(got.LineWidth, 3);
      EXPECT_FALSE(got.CornerRect);
    }
  }
}

TEST(TrackingCommon, DetectionsOfObjectAndRegionFrames) {
  ax::DetectObject car;
  car.X = 1;
  car.Category = "car";
  // An object frame gives its objects back whole, Category included.
  EXPECT_EQ(node::DetectionsOf(ax::MakeObjectsFrame({car}, 0)), std::vector<ax::DetectObject>{car});
  ax::RGN r;
  r.X = 5;
  r.Y = 6;
  r.W = 7;
  r.H = 8;
  // A detection made from a region takes only the box, so this colour must leave no trace in the
  // result.
  r.Color = 0xFF;
  const std::vector<ax::DetectObject> got = node::DetectionsOf(ax::MakeRegionsFrame({r}, 0));
  ASSERT_EQ(got.size(), 1u);
  ax::DetectObject want;
  want.X = 5;
  want.Y = 6;
  want.W = 7;
  want.H = 8;
  EXPECT_EQ(got[0], want);
  // A default frame carries neither objects nor regions.
  EXPECT_TRUE(node::DetectionsOf(ax::NodeFrame()).empty());
}

TEST(TrackingCommon, WithdrawingReleasesAWaitingPutWhichDropsItsLine) {
  node::TrackingStream s;
  std::stop_source stop;
  EXPECT_FALSE(s.Put("x\n", stop.get_token()));  // none registered
  // Room for one line: "first" fills it, so "second" has to wait.
  auto q = std::make_shared<node::TextQueue>(1);
  s.Register(q);
  ASSERT_TRUE(s.Put("first\n", stop.get_token()));
  auto waiting = std::async(std::launch::async, [&] { return s.Put("second\n", stop.get_token()); });
  ASSERT_TRUE(Held(s));  // the queue is full: it waits
  s.Register(nullptr);
  EXPECT_FALSE(waiting.get());
  // Only the line put before the withdrawal is there; the held one was dropped and did not slip in
  // as the queue emptied.
  EXPECT_EQ(q->TryRecv(), std::optional<std::string>("first\n"));
  EXPECT_FALSE(q->TryRecv());
  EXPECT_FALSE(q->Closed());  // the stream's own handler ends it
  // The queue has room again, but it is no longer registered, so nothing may reach it.
  EXPECT_FALSE(s.Put("late\n", stop.get_token()));
  EXPECT_FALSE(q->TryRecv());
}

TEST(TrackingCommon, ANewerQueueReplacesTheOldOneWhichStaysOpen) {
  node::TrackingStream s;
  std::stop_source stop;
  auto old = std::make_shared<node::TextQueue>(1), now = std::make_shared<node::TextQueue>(1);
  s.Register(old);
  ASSERT_TRUE(s.Put("a\n", stop.get_token()));
  auto waiting = std::async(std::launch::async, [&] { return s.Put("b\n", stop.get_token()); });
  ASSERT_TRUE(Held(s));
  s.Register(now);
  EXPECT_FALSE(waiting.get());  // meant for the old stream: dropped
  // The new queue is empty, so this put goes in at once even though the old one is still full.
  ASSERT_TRUE(s.Put("c\n", stop.get_token()));
  EXPECT_EQ(old->TryRecv(), std::optional<std::string>("a\n"));
  EXPECT_FALSE(old->TryRecv());
  EXPECT_FALSE(old->Closed());
  EXPECT_EQ(now->TryRecv(), std::optional<std::string>("c\n"));
  // A stop releases a waiting put too; a put waits while the reader is slow, then goes in.
  ASSERT_TRUE(s.Put("d\n", stop.get_token()));
  // No wait for Held is needed: whether the reader takes "d" before or after this put begins, "e"
  // finds room and goes in.
  auto slow = std::async(std::launch::async, [&] { return s.Put("e\n", stop.get_token()); });
  // Reading makes the room. The queue does not signal it, so the held put notices at its next
  // poll.
  EXPECT_EQ(now->RecvFor(30s), std::optional<std::string>("d\n"));
  EXPECT_TRUE(slow.get());
  EXPECT_EQ(now->RecvFor(30s), std::optional<std::string>("e\n"));
  ASSERT_TRUE(s.Put("f\n", stop.get_token()));
  auto stopped = std::async(std::launch::async, [&] { return s.Put("g\n", stop.get_token()); });
  // The put must be waiting before the stop is requested, or it would be refused on entry and the
  // release of a held put would go untested.
  ASSERT_TRUE(Held(s));
  stop.request_stop();
  EXPECT_FALSE(stopped.get());
}

}  // namespace
