// The overlay nodes: the region list of each frame type, the region's bring-up and its undo on the
// stand-in SDK, the update task, and the information node's ticks.
#include "visiond/flow/node/osd.h"
#include "testing/wait.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "ax_ivps_api.h"
#include "testing/call_log.h"
#include "testing/sdk_test.h"
#include "visiond/ax/ivps/ivps.h"
#include "visiond/flow/flow.h"
#include "visiond/flow/node/info.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

size_t Calls(const char* name) {
  const std::vector<std::string> log = AX_TEST_CallLog();
  return static_cast<size_t>(std::count(log.begin(), log.end(), name));
}

TEST(OsdRegions, FilterIndexesMapToRegionFilterIds) {
  const int want[] = {0x00, 0x01, 0x10, 0x11};
  // RegionsFor and OsdFilterId are static or free functions, so these first tests need no SDK
  // fixture.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(node::OsdFilterId(i), want[i]) << i;
  EXPECT_EQ(node::OsdFilterId(-1), -1);
  EXPECT_EQ(node::OsdFilterId(4), -1);
}

TEST(OsdRegions, ObjectListsBecomeRedRectanglesWhoseLineGrowsWithThePicture) {
  const std::vector<ax::DetectObject> three = {{.X = 10.9, .Y = 20.2, .W = 100.99, .H = 50.5},
                                               {.X = 300, .Y = 400, .W = 60, .H = 40},
                                               {.X = 0, .Y = 0, .W = 41, .H = 41}};
  struct Case {
    int width;
    int lineWidth;
  };
  // The widths cover both sides of the rounding: 3840 / 720 = 5.33 goes up to 6, while 720 / 720
  // is exactly 1 and stays 1.
  for (const Case& c : {Case{1920, 3}, Case{3840, 6}, Case{1280, 2}, Case{720, 1}}) {
    const node::Osd::Regions m = node::Osd::RegionsFor(ax::MakeObjectsFrame(three, 4), c.width, c.width * 9 / 16);
    ASSERT_EQ(m.rgns.size(), 3u) << c.width;
    EXPECT_EQ(m.index, 4);
    for (const ax::RGN& r : m.rgns) {
      EXPECT_EQ(r.Type, ax::AX_IVPS_RGN_TYPE_RECT);
      EXPECT_EQ(r.Color, 0xFF0000);
      EXPECT_EQ(r.LineWidth, c.lineWidth) << c.width;
      EXPECT_FALSE(r.CornerRect);
    }
  }
  const ax::RGN first = node::Osd::RegionsFor(ax::MakeObjectsFrame(three, 0), 1920, 1080).rgns[0];
  EXPECT_EQ(first.X, 10);  // truncated
  EXPECT_EQ(first.Y, 20);
  // 100.99 becomes 100: sizes are cut, not rounded, just like positions.
  EXPECT_EQ(first.W, 100);
  EXPECT_EQ(first.H, 50);
  // A tracker without a target sends an empty list: the overlay is cleared.
  const node::Osd::Regions none = node::Osd::RegionsFor(ax::MakeObjectsFrame({}, 4), 1920, 1080);
  EXPECT_TRUE(none.rgns.empty());
  // The index survives although there is nothing to draw.
  EXPECT_EQ(none.index, 4);
}

TEST(OsdRegions, RegionListsPassAsTheyAreDetectionResultsScaleAndOtherKindsClear) {
  std::vector<ax::RGN> given = {{.Type = ax::AX_IVPS_RGN_TYPE_RECT,
                                 .X = 1,
                                 .Y = 2,
                                 .W = 3,
                                 .H = 4,
                                 .Color = 0x00FF00,
                                 .LineWidth = 2,
                                 .CornerRect = true}};
  // The given values differ from what object lists produce (green, corner style), so a list that
  // was rebuilt instead of copied would show.
  const node::Osd::Regions as = node::Osd::RegionsFor(ax::MakeRegionsFrame(given, 4), 1920, 1080);
  ASSERT_EQ(as.rgns.size(), 1u);
  EXPECT_EQ(as.index, 4);
  EXPECT_EQ(as.rgns[0].Color, 0x00FF00);
  EXPECT_TRUE(as.rgns[0].CornerRect);

  ax::DetectResult d;
  // A square input on a 16:9 picture makes the two scales differ: 1920 / 640 = 3 and 1080 / 640 =
  // 1.6875. The box is 64 wide and 320 high, so X and W become 64 * 3 = 192, and Y and H become
  // 320 * 1.6875 = 540. Swapped axes would fail here.
  d.LetterBoxWidth = 640;
  d.LetterBoxHeight = 640;
  ax::XYWHSC b;
  b.Rect = {.MinX = 64, .MinY = 320, .MaxX = 128, .MaxY = 640};
  d.Boxes = {b};
  ax::NodeFrame f = ax::OwningFrame(ax::NodeFrameDetectResult, d);
  f.RgnIndex = 4;  // not used for results
  const node::Osd::Regions r = node::Osd::RegionsFor(f, 1920, 1080);
  ASSERT_EQ(r.rgns.size(), 1u);
  EXPECT_EQ(r.index, 0);
  EXPECT_EQ(r.rgns[0].X, 192);
  EXPECT_EQ(r.rgns[0].Y, 540);
  EXPECT_EQ(r.rgns[0].W, 192);
  EXPECT_EQ(r.rgns[0].H, 540);
  EXPECT_EQ(r.rgns[0].Color, 0);
  EXPECT_EQ(r.rgns[0].LineWidth, 0);

  // RgnIndex is set to 4 so that the expected 0 shows it is ignored for these types.
  for (ax::NodeFrameType t : {ax::NodeFrameVideo, ax::NodeFrameBytes, ax::NodeFrameCmm}) {
    ax::NodeFrame other;
    other.Type = t;
    other.RgnIndex = 4;
    const node::Osd::Regions m = node::Osd::RegionsFor(other, 1920, 1080);
    EXPECT_TRUE(m.rgns.empty()) << t;
    EXPECT_EQ(m.index, 0) << t;
  }
}

// Gives each test an initialised IVPS with one group, kGrp, for overlays to attach to, and holds
// the nodes that pumps may still use when the test body ends.
class OverlayNodes : public testkit::SdkTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(SdkTest::SetUp());
    ASSERT_FALSE(ivps::Init());
    ASSERT_FALSE(ivps::CreateGroup(kGrp));
  }
  void EndRuns() override {
    // The pumps work on references to the nodes, so they are stopped and joined before the nodes
    // go. The overlay is then released while its group still exists, since its destructor detaches
    // the region from that group; the group and the IVPS itself follow. In a test that left osd_
    // and info_ empty, the resets do nothing.
    flow::StopPumps();
    flow::JoinPumps();
    osd_.reset();
    info_.reset();
    ivps::DestoryGroup(kGrp);
    AX_IVPS_Deinit();
  }
  static constexpr int kGrp = 3;
  std::unique_ptr<node::Osd> osd_;
  std::unique_ptr<node::Info> info_;
  ax::SdCard card_{"/mnt/mmc/"};
  ax::SharedUavInfo uav_;
};

TEST_F(OverlayNodes, BringUpAttachesTheRegionAndEachFailureIsUndone) {
  ax::Result<std::unique_ptr<node::Osd>> made = node::NewOsd(kGrp, 3, 1920, 1080);
  ASSERT_TRUE(made.ok()) << made.error().str();
  EXPECT_EQ((*made)->Label(), "Osd");
  EXPECT_EQ((*made)->GetModId(), ax::AX_ID_MIN);
  // The overlay does not report its IVPS group through GetGrpId, which answers 0; the group is
  // read with IvpsChn instead.
  EXPECT_EQ((*made)->GetGrpId(), 0);
  EXPECT_EQ((*made)->FilterId(), 0x11);
  EXPECT_EQ((*made)->IvpsChn(), kGrp);
  // A sink has no output, so GetFrame comes back without a frame rather than waiting.
  EXPECT_FALSE((*made)->GetFrame(nullptr).frame);
  // Attached: a second attachment to the same place is refused by the SDK.
  EXPECT_TRUE(ivps::RGNAttachToFilter((*made)->Handle(), kGrp, 0x11));
  made->reset();
  EXPECT_EQ(AX_TEST_HandlesInUse(), 1u);  // the group only

  // Index 4 is refused before any region is created, so this case leaves nothing to undo.
  EXPECT_EQ(node::NewOsd(kGrp, 4, 1920, 1080).error().str(), "osd: filter index 4 outside 0..3");
  AX_TEST_InjectFailure("AX_IVPS_RGN_Create", 1);
  // Creation fails first, so the node is dropped with handle_ still at -1.
  EXPECT_EQ(node::NewOsd(kGrp, 2, 1920, 1080).error().str(), "AX_IVPS_RGN_Create failed");
  AX_TEST_ClearCallLog();
  AX_TEST_InjectFailure("AX_IVPS_RGN_AttachToFilter", 0x800D0006);
  EXPECT_FALSE(node::NewOsd(kGrp, 2, 1920, 1080).ok());
  // The region existed but was never attached: it is destroyed once, and no detach is called. The
  // handle count below confirms that only the group is left.
  EXPECT_EQ(Calls("AX_IVPS_RGN_Destroy"), 1u);
  EXPECT_EQ(Calls("AX_IVPS_RGN_DetachFromFilter"), 0u);
  EXPECT_EQ(AX_TEST_HandlesInUse(), 1u);
}

TEST_F(OverlayNodes, TheInformationStateIsRenderedAboutFiveTimesASecondIntoTheRegion) {
  // The ticker starts with the node: two ticks take at least 400 ms from before it was made.
  const auto start = Clock::now();
  info_ = node::NewInfo(card_, uav_);
  EXPECT_EQ(info_->Label(), "Info");
  ax::Result<std::unique_ptr<node::Osd>> made = node::NewOsd(kGrp, 3, 1280, 720);
  ASSERT_TRUE(made.ok()) << made.error().str();
  osd_ = std::move(*made);

  // Each frame is the state itself, and the ticks come no faster than every 200 ms.
  for (int i = 0; i < 2; ++i) {
    node::FrameResult f = info_->GetFrame(nullptr);
    ASSERT_TRUE(f.frame);
    EXPECT_EQ(f.frame->Type, ax::NodeFrameOsdState);
    // The frame carries a pointer to the node's own state, not a copy.
    EXPECT_EQ(f.frame->Frame, &info_->State());
    EXPECT_FALSE(info_->ReleaseFrame(*f.frame));
  }
  EXPECT_GE(Clock::now() - start, 400ms);

  // Cleared so that the updates counted below come from the link alone.
  AX_TEST_ClearCallLog();
  // From here on a pump calls info_->GetFrame, so the test makes no call of its own until the
  // pumps are joined.
  flow::Link(*info_, *osd_, false);
  // Two updates show that the chain repeats: a tick, then SendFrame, then the overlay's update
  // task.
  EXPECT_TRUE(testkit::WaitFor([] { return Calls("AX_IVPS_RGN_Update") >= 2; }));

  // Closed, a waiting GetFrame comes back with the closed error.
  std::thread closer([this] {
    std::this_thread::sleep_for(20ms);
    info_->Close();
  });
  flow::StopPumps();
  flow::JoinPumps();
  // Joined before the last check, so Close has certainly run when GetFrame is called; a closed
  // node answers with an error at once instead of waiting for a tick.
  closer.join();
  EXPECT_EQ(info_->GetFrame(nullptr).err.str(), "[Info] closed");
}

}  // namespace
