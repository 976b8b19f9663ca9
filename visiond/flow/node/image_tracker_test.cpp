/*
 * Checks the image tracker nodes in two ways. The four real libraries follow a rendered moving
 * square, and the state lines and regions are compared with its known box. The remaining tests put
 * a scripted binding into the same node, so the box answered and the moment an update returns are
 * under the test's control; they cover scaling, a request racing a library call, the loss
 * threshold and the gimbal board's release. In each test a Drain takes the region lists, one per
 * SendFrame, so Next must be called once for every frame sent.
 */
#include "visiond/flow/node/image_tracker.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include <opencv2/imgproc.hpp>

#include "testing/payload_root.h"
#include "testing/stderr_capture.h"
#include "testing/tracking_sequence.h"
#include "visiond/flow/node/gbc.h"
#include "visiond/testing/picture_frame.h"
#include "visiond/testing/tracker_drain.h"

namespace {

using namespace std::chrono_literals;
using visiond::testing::Drain;
using visiond::testing::ParseLine;
using visiond::testing::PictureFrame;

constexpr int kSrcW = 1920, kSrcH = 1080;
constexpr int kFps = 30;

struct Algorithm {
  const char* name;
  int width, height;
  bool bgr;  // else the luma plane of YUV 4:2:0
  std::unique_ptr<node::ImageTrackerNode> (*make)();
};

void PrintTo(const Algorithm& a, std::ostream* os) { *os << a.name; }

// The lost threshold of 30 is a full second of doubtful frames at kFps.
const Algorithm kAlgorithms[] = {
    {"cmt", 256, 144, false,
     [] { return std::unique_ptr<node::ImageTrackerNode>(node::NewCmtTracker(kSrcW, kSrcH, 256, 144, 30)); }},
    {"kcf", 1280, 720, true,
     [] { return std::unique_ptr<node::ImageTrackerNode>(node::NewKcfTracker(kSrcW, kSrcH, 1280, 720, 30)); }},
    {"fdsst", kSrcW, kSrcH, false,
     [] { return std::unique_ptr<node::ImageTrackerNode>(node::NewFdsstTracker(kSrcW, kSrcH, kSrcW, kSrcH, 30)); }},
    {"staple", 1280, 720, true,
     [] { return std::unique_ptr<node::ImageTrackerNode>(node::NewStapleTracker(kSrcW, kSrcH, 1280, 720, 30)); }},
};

// A textured square moving over textured ground for a little over 3 s, at the source size.
testkit::tracking::Options Clip() {
  testkit::tracking::Options o;
  o.frame = cv::Size(kSrcW, kSrcH);
  // 100 frames, so the checks at frames 30, 60 and 90 all fall inside the clip.
  o.frames = 3 * kFps + 10;
  o.target = cv::Size2d(180, 180);
  o.path = cv::Point2d(360, 180);
  o.zoom = 0;
  o.periods = 0.5;
  return o;
}

// Frame i as the tracker's IVPS channel delivers it: scaled to the tracker size, in its format.
ax::NodeFrame TrackerFrame(const testkit::tracking::Sequence& seq, int i, const Algorithm& a) {
  cv::Mat bgr, scaled;
  seq.render(i, bgr);
  // Only fdsst runs at the source width and skips the resize; its scaled then shares bgr's pixels,
  // which nothing changes afterwards.
  if (bgr.cols != a.width) {
    cv::resize(bgr, scaled, cv::Size(a.width, a.height), 0, 0, cv::INTER_AREA);
  } else {
    scaled = bgr;
  }
  if (a.bgr) return PictureFrame(scaled);
  cv::Mat grey;
  cv::cvtColor(scaled, grey, cv::COLOR_BGR2GRAY);
  return PictureFrame(grey);
}

class ImageTrackerClip : public ::testing::TestWithParam<Algorithm> {};

TEST_P(ImageTrackerClip, FollowsTheMovingSquareWithStateLinesAndStopClearsTheBox) {
  const Algorithm& a = GetParam();
  const testkit::tracking::Sequence seq(Clip());
  std::unique_ptr<node::ImageTrackerNode> t = a.make();
  Drain out(*t);
  // Room for a single line, so a frame whose line is not taken can hold up SendFrame; this is why
  // the tracking frames below are sent from another thread.
  auto q = std::make_shared<node::TextQueue>(1);
  t->RegisterTracking(q);

  testkit::StderrCapture log;
  // Before a request: empty lists, no line.
  ASSERT_FALSE(t->SendFrame(TrackerFrame(seq, 0, a)));
  EXPECT_TRUE(out.Next()->empty());
  EXPECT_FALSE(q->TryRecv());

  // The request uses the square's place in frame 1, the next frame sent, because the library
  // starts on that picture.
  const cv::Rect2d start = seq.box(1);
  const double sx = static_cast<double>(a.width) / kSrcW, sy = static_cast<double>(a.height) / kSrcH;
  // The centre goes in as fractions, the size in tracker pixels: for cmt the 180 pixel side
  // becomes 180 * 256 / 1920 = 24.
  t->StartTracking((start.x + start.width / 2) / kSrcW, (start.y + start.height / 2) / kSrcH,
                   static_cast<int>(start.width * sx), static_cast<int>(start.height * sy));
  for (int i = 1; i < seq.size(); ++i) {
    auto sent = std::async(std::launch::async, [&] { return t->SendFrame(TrackerFrame(seq, i, a)); });
    // The line is taken before the regions, in the order SendFrame gives them out; the long limit
    // leaves room for slow libraries.
    std::optional<std::string> line = q->RecvFor(30s);
    ASSERT_TRUE(line) << i;
    std::optional<std::vector<ax::RGN>> regions = out.Next();
    ASSERT_FALSE(sent.get());
    ASSERT_TRUE(regions) << i;
    ASSERT_EQ(regions->size(), 1u) << a.name << " frame " << i;
    const ax::RGN& r = regions->front();
    // The width divided by 720, rounded up: 1 for 256, 2 for 1280 and 3 for 1920.
    EXPECT_EQ(r.LineWidth, (a.width + 719) / 720);
    const cv::Rect2d truth = seq.box(i);
    const visiond::testing::StateLine l = ParseLine(*line);
    EXPECT_TRUE(l.running);
    EXPECT_FALSE(l.lost);
    // 0.02 of the frame allows the centre to be off by 38 source pixels across and, below, 21
    // down.
    EXPECT_NEAR(l.cx, (truth.x + truth.width / 2) / kSrcW, 0.02) << a.name << " frame " << i;
    EXPECT_NEAR(l.cy, (truth.y + truth.height / 2) / kSrcH, 0.02) << a.name << " frame " << i;
    if (i % kFps == 0) {  // at 1, 2 and 3 s
      const double iou = testkit::tracking::Iou(cv::Rect2d(r.X, r.Y, r.W, r.H), truth);
      EXPECT_GE(iou, 0.5) << a.name << " at " << i / kFps << " s";
    }
  }
  // A second request restarts the library once more.
  t->StartTracking(0.5, 0.5, static_cast<int>(180 * sx), static_cast<int>(180 * sy));
  // Two frames after one request: the first starts the library and the second only updates, which
  // the log count at the end relies on.
  for (int i = 0; i < 2; ++i) {
    auto sent = std::async(std::launch::async, [&] { return t->SendFrame(TrackerFrame(seq, 0, a)); });
    q->RecvFor(30s);
    out.Next();
    ASSERT_FALSE(sent.get());
  }
  t->StopTracking();
  // After the stop no line is queued, so this frame can again be sent directly.
  ASSERT_FALSE(t->SendFrame(TrackerFrame(seq, 0, a)));
  std::optional<std::vector<ax::RGN>> cleared = out.Next();
  ASSERT_TRUE(cleared);
  EXPECT_TRUE(cleared->empty());
  EXPECT_FALSE(q->TryRecv());
  // One start for each of the two requests, however many frames followed them.
  EXPECT_EQ(log.Count("start========"), 2u) << a.name;
}

INSTANTIATE_TEST_SUITE_P(EveryAlgorithm, ImageTrackerClip, ::testing::ValuesIn(kAlgorithms),
                         [](const auto& info) { return std::string(info.param.name); });

// A binding that answers its start box and can hold an update until the test lets it go.
class HeldTracker final : public tracker::ImageTracker {
 public:
  void Start(const ax::NodeFrame&, const ax::DetectObject& box) override {
    std::lock_guard lock(mu_);
    starts.push_back(box);
    box_ = box;
  }
  ax::DetectObject Update(const ax::NodeFrame&) override {
    std::unique_lock lock(mu_);
    // Counted before the wait, so WaitForUpdate returns while this call is still held inside the
    // library.
    ++updates_;
    changed_.notify_all();
    // The wait releases mu_, so Hold and Answer can be called meanwhile; box_ is read only
    // afterwards, so an answer changed during the hold is the one returned.
    changed_.wait(lock, [&] { return !hold_; });
    ax::DetectObject b;
    b.X = static_cast<int>(box_.X);
    b.Y = static_cast<int>(box_.Y);
    b.W = static_cast<int>(box_.W);
    b.H = static_cast<int>(box_.H);
    return b;
  }
  // The box the following updates answer (the start box until then).
  void Answer(const ax::DetectObject& box) {
    std::lock_guard lock(mu_);
    box_ = box;
  }
  void Hold(bool on) {
    std::lock_guard lock(mu_);
    hold_ = on;
    changed_.notify_all();
  }
  // n counts updates since the binding was made, not since the last call.
  void WaitForUpdate(int n) {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return updates_ >= n; });
  }
  std::vector<ax::DetectObject> Starts() {
    std::lock_guard lock(mu_);
    return starts;
  }

 private:
  std::mutex mu_;
  // Shared by the held update and WaitForUpdate, so both notifiers use notify_all to be sure of
  // waking the right one.
  std::condition_variable changed_;
  bool hold_ = false;
  int updates_ = 0;
  ax::DetectObject box_;
  std::vector<ax::DetectObject> starts;
};

class HeldNode final : public node::ImageTrackerNode {
 public:
  // The node takes ownership of t; a test's raw pointer to it is good only as long as the node
  // lives.
  HeldNode(HeldTracker* t, int srcW, int srcH, int lostThreshold = 30)
      : ImageTrackerNode("StapleTracker", std::unique_ptr<tracker::ImageTracker>(t), {true, true}, srcW, srcH, 1280,
                         720, lostThreshold) {}
};

TEST(ImageTrackerNode, StartsOnTheRequestedBoxAndScalesToTheSource) {
  auto* held = new HeldTracker();
  HeldNode t(held, 3840, 2160);
  Drain out(t);
  const ax::NodeFrame f = PictureFrame(cv::Mat(720, 1280, CV_8UC3, cv::Scalar::all(0)));
  t.StartTracking(0.5, 0.5, 200, 200);
  ASSERT_FALSE(t.SendFrame(f));
  ASSERT_EQ(held->Starts().size(), 1u);
  const ax::DetectObject s = held->Starts()[0];
  // The centre 640,360 less half of 200 gives the corner 540,260.
  EXPECT_EQ(s.X, 540);
  EXPECT_EQ(s.Y, 260);
  EXPECT_EQ(s.W, 200);
  EXPECT_EQ(s.H, 200);
  std::optional<std::vector<ax::RGN>> r = out.Next();
  ASSERT_TRUE(r && r->size() == 1);
  // The 3840 x 2160 source is 3 times the tracker frame: 540 * 3 = 1620, 260 * 3 = 780 and 200 * 3
  // = 600.
  EXPECT_EQ(r->front().X, 1620);
  EXPECT_EQ(r->front().Y, 780);
  EXPECT_EQ(r->front().W, 600);
  EXPECT_EQ(r->front().H, 600);
  EXPECT_EQ(r->front().LineWidth, 2);
}

TEST(ImageTrackerNode, ARequestDuringALibraryCallIsNotOverwritten) {
  auto* held = new HeldTracker();
  HeldNode t(held, 1280, 720);
  Drain out(t);
  const ax::NodeFrame f = PictureFrame(cv::Mat(720, 1280, CV_8UC3, cv::Scalar::all(0)));
  t.StartTracking(0.25, 0.25, 100, 100);
  ASSERT_FALSE(t.SendFrame(f));
  out.Next();
  held->Hold(true);
  auto sent = std::async(std::launch::async, [&] { return t.SendFrame(f); });
  // The first frame made update 1, so the second shows that the sent frame is now inside the
  // library with the old box.
  held->WaitForUpdate(2);
  t.StartTracking(0.75, 0.75, 50, 50);  // while the library works on the old box
  held->Hold(false);
  ASSERT_FALSE(sent.get());
  out.Next();
  // This frame has to start on the new request; had the held update's box been stored, Start would
  // have received the old one.
  ASSERT_FALSE(t.SendFrame(f));
  out.Next();
  const std::vector<ax::DetectObject> starts = held->Starts();
  ASSERT_EQ(starts.size(), 2u);
  // 0.75 * 1280 - 25 = 935 and 0.75 * 720 - 25 = 515.
  EXPECT_EQ(starts[1].X, 935);
  EXPECT_EQ(starts[1].Y, 515);
  EXPECT_EQ(starts[1].W, 50);
}

// The binding answers a box that has left the frame: each such frame is doubtful (running,
// lost), and the threshold's one (0: the default) ends tracking with "false,true" and an empty
// list; the frames after are idle until a new request, which tracks afresh.
TEST(ImageTrackerNode, LetsGoAfterTheThresholdsDoubtfulFramesThenIdlesUntilANewRequest) {
  struct Case {
    int configured, frames;
  };
  for (const Case c : {Case{3, 3}, Case{1, 1}, Case{0, node::ImageTrackerNode::kDefaultLostFrames}}) {
    SCOPED_TRACE(c.configured);
    auto* held = new HeldTracker();
    HeldNode t(held, 1280, 720, c.configured);
    Drain out(t);
    // Large enough that no line has to wait, so this test can send its frames on its own thread.
    auto q = std::make_shared<node::TextQueue>(1000);
    t.RegisterTracking(q);
    cv::Mat picture(720, 1280, CV_8UC3, cv::Scalar::all(60));
    // The red rectangle fills exactly the box requested below: centre 640,360 less half of 100 x
    // 50 is 590,335.
    cv::rectangle(picture, cv::Rect(590, 335, 100, 50), cv::Scalar(40, 40, 220), cv::FILLED);
    const ax::NodeFrame f = PictureFrame(picture);
    t.StartTracking(0.5, 0.5, 100, 50);
    for (int i = 0; i < 3; ++i) {  // on the target: no doubt
      ASSERT_FALSE(t.SendFrame(f));
      EXPECT_EQ(out.Next()->size(), 1u);
      EXPECT_EQ(q->TryRecv(), std::optional<std::string>("true,false,0.500,0.500\n"));
    }
    ax::DetectObject away;
    away.X = 1250;
    away.Y = 335;
    away.W = 100;
    away.H = 50;
    held->Answer(away);  // 70% past the right edge
    // Sends one frame fewer than the threshold; with a threshold of 1 the loop is skipped and the
    // first doubtful frame is already the loss.
    for (int i = 1; i < c.frames; ++i) {
      ASSERT_FALSE(t.SendFrame(f));
      EXPECT_EQ(out.Next()->size(), 1u) << i;
      // The centre is not clamped to the frame: (1250 + 50) / 1280 = 1.016.
      EXPECT_EQ(q->TryRecv(), std::optional<std::string>("true,true,1.016,0.500\n")) << i;
    }
    ASSERT_FALSE(t.SendFrame(f));
    EXPECT_TRUE(out.Next()->empty());
    EXPECT_EQ(q->TryRecv(), std::optional<std::string>("false,true,1.016,0.500\n"));
    for (int i = 0; i < 3; ++i) {
      ASSERT_FALSE(t.SendFrame(f));
      EXPECT_TRUE(out.Next()->empty());
      EXPECT_FALSE(q->TryRecv());
    }
    // Start gives the binding the requested box again, replacing the answer outside the frame, so
    // the next frame is without doubt.
    t.StartTracking(0.5, 0.5, 100, 50);
    ASSERT_FALSE(t.SendFrame(f));
    EXPECT_EQ(out.Next()->size(), 1u);
    EXPECT_EQ(q->TryRecv(), std::optional<std::string>("true,false,0.500,0.500\n"));
    // The idle frames started nothing; only the two requests did.
    EXPECT_EQ(held->Starts().size(), 2u);
  }
}

// The gimbal-board node fed the node's lists tracks while the box shows and is released by the
// empty list of the loss, as by a stop (its packet is read back; it has no port here).
TEST(ImageTrackerNode, ALossReleasesTheGimbalBoard) {
  const testkit::PayloadRoot root;  // an empty tree: the board node opens no port of this machine
  auto* held = new HeldTracker();
  HeldNode t(held, 1920, 1080, 2);
  Drain out(t);
  std::unique_ptr<node::Gbc> board = node::NewGbc(1920, 1080);
  auto command = [&] { return board->Pkt()[2] >> 3; };  // the command value's bits
  cv::Mat picture(720, 1280, CV_8UC3, cv::Scalar::all(60));
  cv::rectangle(picture, cv::Rect(590, 335, 100, 50), cv::Scalar(40, 40, 220), cv::FILLED);
  const ax::NodeFrame f = PictureFrame(picture);
  t.StartTracking(0.5, 0.5, 100, 50);
  // Sends one frame and passes its regions to the board, answering how many there were. It uses
  // EXPECT and value_or because ASSERT cannot be used in a lambda that returns a value.
  auto step = [&] {
    EXPECT_FALSE(t.SendFrame(f));
    std::optional<std::vector<ax::RGN>> regions = out.Next();
    EXPECT_TRUE(regions);
    EXPECT_FALSE(board->SendFrame(ax::MakeRegionsFrame(regions.value_or(std::vector<ax::RGN>{}), 4)));
    return regions.value_or(std::vector<ax::RGN>{}).size();
  };
  EXPECT_EQ(step(), 1u);
  EXPECT_EQ(command(), 6);  // tracking
  ax::DetectObject away;
  // Only 10 of the box's 100 pixels remain inside the left edge, so each following frame is
  // doubtful.
  away.X = -90;
  away.Y = 335;
  away.W = 100;
  away.H = 50;
  held->Answer(away);
  EXPECT_EQ(step(), 1u);  // doubtful once: still tracking
  EXPECT_EQ(command(), 6);
  // The second doubtful frame reaches the threshold of 2, and its empty list is what the board
  // reacts to; StopTracking is never called.
  EXPECT_EQ(step(), 0u);    // lost
  EXPECT_EQ(command(), 4);  // released
}

}  // namespace
