// The HDMI output node on the stand-in SDK: its bring-up order, a failing step, and what the
// stand-in video output shows (its dump) for frames of the output size and of another size.
#include "visiond/flow/node/hdmi.h"

#include <gtest/gtest.h>

#include "ax_test.h"
#include "ax_vo_api.h"
#include "testing/call_log.h"
#include "testing/wait.h"
#include "visiond/flow/flow.h"
#include "visiond/flow/id_set.h"
#include "visiond/testing/id_sets.h"
#include "visiond/testing/nv12_pictures.h"

namespace {

using visiond::testing::MakePicture;
using visiond::testing::NextDump;
using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kDumpWait = 60s;

class HdmiNode : public ::testing::Test {
 protected:
  visiond::testing::IdSetsScope ids_;  // first: given back after everything else

  // Each test starts from a reset SDK with flow::Init done on top of it, so no call, failure or
  // layer of an earlier test shows up in this one.
  void SetUp() override {
    visiond::testing::DumpDir();  // before the SDK reads its settings
    AX_TEST_Reset();
    ASSERT_FALSE(flow::Init());
  }
  // The node goes first, while the SDK state and the pictures it was sent still exist; only then
  // are the pictures released and the SDK reset.
  void TearDown() override {
    hdmi_.reset();
    for (visiond::testing::Picture& p : pictures_) p.Release();
    AX_TEST_Reset();
    visiond::testing::ClearDumps();
  }

  // Hands the picture to the fixture so TearDown releases it even when an ASSERT ends the test
  // early. The reference points into a vector: another Keep may move the pictures and leave it
  // dangling.
  visiond::testing::Picture& Keep(visiond::testing::Picture p) { return pictures_.emplace_back(std::move(p)); }

  std::unique_ptr<node::Hdmi> hdmi_;
  std::vector<visiond::testing::Picture> pictures_;
};

TEST_F(HdmiNode, BringsTheOutputUpInOrderOnTheLowestFreeLayer) {
  // Read before the node exists, since making it takes this number.
  const int layer = node::VoLayerIds().Lowest();
  AX_TEST_ClearCallLog();
  ax::Result<std::unique_ptr<node::Hdmi>> h = node::NewHdmi(0, 1920, 1080, 60);
  ASSERT_TRUE(h.ok()) << h.error().str();
  hdmi_ = std::move(*h);
  const std::vector<std::string> want = {"AX_VO_SetPubAttr",       "AX_VO_Enable",         "AX_VO_SetVideoLayerAttr",
                                         "AX_VO_EnableVideoLayer", "AX_VO_BindVideoLayer", "AX_VO_SetChnAttr",
                                         "AX_VO_EnableChn"};
  // Vectors compare element by element, so this checks the order of the calls as well as their
  // presence.
  EXPECT_EQ(testkit::calls::Among(want), want);
  EXPECT_EQ(hdmi_->Label(), "Hdmi");
  EXPECT_EQ(hdmi_->GetModId(), ax::AX_ID_VO);
  EXPECT_EQ(hdmi_->GetGrpId(), layer);
  EXPECT_EQ(hdmi_->GetChnId(), 0);
  EXPECT_TRUE(node::VoLayerIds().Contains(layer));
  AX_VO_PUB_ATTR_T pub{};
  ASSERT_EQ(AX_VO_GetPubAttr(0, &pub), 0);
  EXPECT_EQ(pub.stReso.u32Width, 1920u);
  EXPECT_EQ(pub.stReso.u32Height, 1080u);
  EXPECT_EQ(pub.stReso.u32RefreshRate, 60u);
}

TEST_F(HdmiNode, AFailingStepIsAnsweredAndLeavesTheLayerFree) {
  // Fails the bring-up at each step in turn, from nothing to undo up to everything but the last
  // call. All rounds share one SDK and one set of layer numbers, so a round that left something
  // behind would disturb the next.
  for (const char* step : {"AX_VO_SetPubAttr", "AX_VO_Enable", "AX_VO_SetVideoLayerAttr", "AX_VO_EnableVideoLayer",
                           "AX_VO_BindVideoLayer", "AX_VO_SetChnAttr", "AX_VO_EnableChn"}) {
    const int layer = node::VoLayerIds().Lowest();
    ASSERT_EQ(AX_TEST_InjectFailure(step, 0x80030003), 0);
    ax::Result<std::unique_ptr<node::Hdmi>> h = node::NewHdmi(0, 1920, 1080, 60);
    // Cleared before the checks, so the next round fails only at its own step.
    AX_TEST_ClearFailures();
    ASSERT_FALSE(h.ok()) << step;
    EXPECT_EQ(h.error().str(), "VO 0x80030003") << step;
    EXPECT_EQ(node::VoLayerIds().Lowest(), layer) << step;
    EXPECT_FALSE(node::VoLayerIds().Contains(layer)) << step;
  }
}

TEST_F(HdmiNode, FedFourKItShowsEachFrameScaledTo1080p) {
  ax::Result<std::unique_ptr<node::Hdmi>> h = node::NewHdmi(0, 1920, 1080, 30);
  ASSERT_TRUE(h.ok()) << h.error().str();
  hdmi_ = std::move(*h);
  // Twice the output on both sides, so SendFrame has to take the scaling path.
  visiond::testing::Picture& in = Keep(MakePicture(testkit::pictures::Scene(3840, 2160)));
  AX_TEST_ClearCallLog();
  ASSERT_FALSE(hdmi_->SendFrame(in.frame));
  EXPECT_TRUE(testkit::calls::Called("AX_NPU_CV_CropResizeImage"));
  cv::Mat want;
  // The reference is scaled by OpenCV, not by the node, so the two pictures are compared for
  // likeness instead of equality.
  cv::resize(in.bgr, want, {1920, 1080}, 0, 0, cv::INTER_AREA);
  // A picture composed after the frame came; a 1080p dump a picture is slow under a sanitizer.
  cv::Mat shown;
  double psnr = 0;
  EXPECT_TRUE(testkit::WaitFor(
      [&] {
        shown = NextDump(hdmi_->GetGrpId());
        // PSNR needs two pictures of equal size; a missing or differently sized dump scores 0 and
        // the wait goes on.
        psnr = shown.size() == want.size() ? cv::PSNR(shown, want) : 0;
        // For 8-bit values 30 dB is a mean squared error of 255 * 255 / 1000, about 65, or roughly
        // 8 levels of difference per value.
        return psnr > 30;
      },
      kDumpWait))
      << psnr << " dB";
  EXPECT_EQ(shown.cols, 1920);
  EXPECT_EQ(shown.rows, 1080);
}

TEST_F(HdmiNode, Fed1080pItShowsTheFramesUnchanged) {
  ax::Result<std::unique_ptr<node::Hdmi>> h = node::NewHdmi(0, 1920, 1080, 30);
  ASSERT_TRUE(h.ok()) << h.error().str();
  hdmi_ = std::move(*h);
  visiond::testing::Picture& in = Keep(MakePicture(testkit::pictures::Scene(1920, 1080, 5)));
  AX_TEST_ClearCallLog();
  ASSERT_FALSE(hdmi_->SendFrame(in.frame));
  // A frame of the output size must bypass the NPU; the exact comparison below relies on that.
  EXPECT_FALSE(testkit::calls::Called("AX_NPU_CV_CropResizeImage"));
  cv::Mat shown;
  EXPECT_TRUE(testkit::WaitFor(
      [&] {
        shown = NextDump(hdmi_->GetGrpId());
        // The size is checked first because the norm needs equal sizes. NORM_INF is the largest
        // single difference, so 0 means that every value matches.
        return shown.size() == in.bgr.size() && cv::norm(shown, in.bgr, cv::NORM_INF) == 0;
      },
      kDumpWait));
  EXPECT_EQ(shown.cols, 1920);
  EXPECT_EQ(shown.rows, 1080);

  // What the layer composes can be read back as well.
  node::FrameResult got = hdmi_->GetFrame(nullptr);
  ASSERT_TRUE(got.frame);
  EXPECT_EQ(got.frame->Width, 1920);
  EXPECT_EQ(cv::norm(visiond::testing::BgrOf(*got.frame), in.bgr, cv::NORM_INF), 0);
  // The picture read back is on loan from the layer and has to be returned through the same node.
  EXPECT_FALSE(hdmi_->ReleaseFrame(*got.frame));
}

TEST_F(HdmiNode, AfterCloseItTakesNoFrames) {
  ax::Result<std::unique_ptr<node::Hdmi>> h = node::NewHdmi(0, 640, 360, 30);
  ASSERT_TRUE(h.ok()) << h.error().str();
  hdmi_ = std::move(*h);
  // Has the output's own size, so without the closed check it would go straight to the channel.
  visiond::testing::Picture& in = Keep(MakePicture(testkit::pictures::Scene(640, 360)));
  hdmi_->Close();
  EXPECT_EQ(hdmi_->SendFrame(in.frame).str(), "[Hdmi] closed");
}

}  // namespace
