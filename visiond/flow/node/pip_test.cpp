// The picture-in-picture nodes (video output and NPU) on the stand-in SDK, fed by two IVPS
// nodes: the sub picture's geometry, what each mode composes (against OpenCV's own scaling and
// blending of the same pictures), the sub feeder idling while the sub picture is hidden, a sub
// picture too large for the sub pool, a failed image swap, and mode changes while frames flow.
#include "visiond/flow/node/pip_npu.h"
#include "visiond/flow/node/pip_vo.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "ax_test.h"
#include "ax_vo_api.h"
#include "common/align.h"
#include "testing/call_log.h"
#include "testing/stderr_capture.h"
#include "testing/wait.h"
#include "visiond/flow/flow.h"
#include "visiond/flow/id_set.h"
#include "visiond/testing/id_sets.h"
#include "visiond/testing/nv12_pictures.h"

namespace {

using namespace std::chrono_literals;
using visiond::testing::RegionPsnr;
using testkit::WaitFor;

TEST(SubGeometry, AThirdOfTheWidthInTheTopRightCorner) {
  struct Case {
    int width, fgW, fgH;
    node::SubRect want;
  };
  const Case cases[] = {
      {3840, 640, 512, {1280, 1024, 2560, 0}}, {1920, 256, 192, {640, 480, 1280, 0}},
      {1920, 1920, 1080, {640, 360, 1280, 0}},  // mode 2 of a 1080p primary
      {1920, 640, 361, {640, 362, 1280, 0}},    // rounded up to even
      {1280, 320, 256, {448, 358, 832, 0}},     // a third rounded up to 64
  };
  for (const Case& c : cases) {
    const node::SubRect r = node::SubGeometry(c.width, c.fgW, c.fgH);
    EXPECT_EQ(r.width, c.want.width) << c.width << " " << c.fgW << "x" << c.fgH;
    EXPECT_EQ(r.height, c.want.height) << c.width << " " << c.fgW << "x" << c.fgH;
    EXPECT_EQ(r.x, c.want.x);
    EXPECT_EQ(r.y, 0);
  }
}

// One input: an IVPS node fed with the same picture over and over by a task of the test.
struct Input {
  std::unique_ptr<node::Ivps> ivps;
  visiond::testing::Picture picture;
  std::jthread feeder;
};

class PipNodes : public ::testing::Test {
 protected:
  visiond::testing::IdSetsScope ids_;  // first: given back after everything else

  void SetUp() override {
    AX_TEST_Reset();
    ASSERT_FALSE(flow::Init());
  }
  void TearDown() override {
    for (Input& in : inputs_) in.feeder = {};
    vo_.reset();
    npu_.reset();
    for (Input& in : inputs_) {
      in.ivps->Destory();
      in.picture.Release();
    }
    AX_TEST_Reset();
  }

  Input& MakeInput(const cv::Mat& bgr, bool feed = true) {
    ax::PoolConfig pc;
    pc.Width = bgr.cols;
    pc.WidthStride = common::LineStride(bgr.cols);
    pc.Height = bgr.rows;
    pc.BlkCnt = 3;
    pc.PixelFmt = ax::AX_FORMAT_YUV420_SEMIPLANAR;
    ax::Result<int> poolId = pool::CreatePool(pc);
    EXPECT_TRUE(poolId.ok());
    ax::Result<std::unique_ptr<node::Ivps>> ivps =
        node::NewIvps(bgr.cols, bgr.rows, ax::AX_FORMAT_YUV420_SEMIPLANAR, 1, *poolId);
    EXPECT_TRUE(ivps.ok()) << ivps.error().str();
    Input& in = inputs_.emplace_back();
    in.ivps = std::move(*ivps);
    in.picture = visiond::testing::MakePicture(bgr);
    if (feed) Feed(in);
    return in;
  }
  static void Feed(Input& in) {
    in.feeder = std::jthread([&in](std::stop_token stop) {
      while (flow::SleepFor(stop, 5ms)) in.ivps->SendFrame(in.picture.frame);
    });
  }

  // Two distinct pictures: a scene for the primary input, another in other colours for the sub.
  static cv::Mat Primary(int w, int h) { return testkit::pictures::Scene(w, h); }
  static cv::Mat Sub(int w, int h) {
    cv::Mat m = testkit::pictures::Scene(w, h, 9);
    cv::flip(m, m, 1);
    cv::Mat out;
    cv::cvtColor(m, out, cv::COLOR_BGR2RGB);
    return out;
  }

  // Makes the node (a fatal failure when it cannot be made: wrap in ASSERT_NO_FATAL_FAILURE).
  void Make(bool npu, Input& primary, Input& sub) {
    if (npu) {
      ax::Result<std::unique_ptr<node::PipNpu>> n = node::NewPipNpu(*primary.ivps, *sub.ivps);
      ASSERT_TRUE(n.ok()) << n.error().str();
      npu_ = std::move(*n);
      return;
    }
    ax::Result<std::unique_ptr<node::PipVo>> n = node::NewPipVo(*primary.ivps, *sub.ivps);
    ASSERT_TRUE(n.ok()) << n.error().str();
    vo_ = std::move(*n);
  }
  // The node Make made last.
  node::Pip& Made(bool npu) { return npu ? static_cast<node::Pip&>(*npu_) : *vo_; }
  node::SubRect Sub() const { return vo_ ? vo_->Sub() : npu_->Sub(); }

  // The next composed picture in BGR.
  static cv::Mat Composed(node::Pip& pip) {
    node::FrameResult got = pip.GetFrame(nullptr);
    if (!got.frame) {
      if (got.err) ADD_FAILURE() << got.err.str();
      return {};
    }
    if (got.err) ADD_FAILURE() << got.err.str();
    cv::Mat bgr = got.err ? cv::Mat() : visiond::testing::BgrOf(*got.frame);
    pip.ReleaseFrame(*got.frame);
    return bgr;
  }

  std::deque<Input> inputs_;
  std::unique_ptr<node::PipVo> vo_;
  std::unique_ptr<node::PipNpu> npu_;
};

TEST_F(PipNodes, FourKWithASmallSubInputPutsTheSubPictureAt2560) {
  Input& primary = MakeInput(Primary(3840, 2160), false);
  Input& sub = MakeInput(Sub(640, 512), false);
  for (bool npu : {false, true}) {
    ASSERT_NO_FATAL_FAILURE(Make(npu, primary, sub));
    const node::SubRect s = Sub();
    EXPECT_EQ(s.width, 1280) << npu;
    EXPECT_EQ(s.height, 1024) << npu;
    EXPECT_EQ(s.x, 2560) << npu;
    EXPECT_EQ(s.y, 0) << npu;
    if (!npu) {
      AX_VO_CHN_ATTR_T a{};
      ASSERT_EQ(AX_VO_GetChnAttr(vo_->Layer(), 1, &a), 0);
      EXPECT_EQ(a.stRect.u32X, 2560u);
      EXPECT_EQ(a.stRect.u32Width, 1280u);
      EXPECT_EQ(a.stRect.u32Height, 1024u);
      EXPECT_EQ(vo_->Width(), 3840);
    }
    vo_.reset();
    npu_.reset();
  }
}

TEST_F(PipNodes, SetModeSwapsTheInputsMovesTheSubPictureAndHidesIt) {
  Input& primary = MakeInput(Primary(1920, 1080), false);
  Input& sub = MakeInput(Sub(256, 192), false);
  ASSERT_NO_FATAL_FAILURE(Make(false, primary, sub));
  EXPECT_EQ(vo_->Sub().height, 480);
  ASSERT_FALSE(vo_->SetMode(2));
  EXPECT_EQ(vo_->Background(), sub.ivps.get());
  EXPECT_EQ(vo_->Foreground(), primary.ivps.get());
  node::SubRect s = vo_->Sub();
  EXPECT_EQ(s.width, 640);
  EXPECT_EQ(s.height, 360);
  EXPECT_EQ(s.x, 1280);
  AX_VO_CHN_ATTR_T a{};
  ASSERT_EQ(AX_VO_GetChnAttr(vo_->Layer(), 1, &a), 0);
  EXPECT_EQ(a.stRect.u32Height, 360u);

  AX_TEST_ClearCallLog();
  ASSERT_FALSE(vo_->SetMode(1));
  EXPECT_EQ(vo_->Background(), primary.ivps.get());
  EXPECT_EQ(testkit::calls::Among({"AX_VO_EnableChn", "AX_VO_DisableChn"}).back(), "AX_VO_DisableChn");
  AX_TEST_ClearCallLog();
  ASSERT_FALSE(vo_->SetMode(1));  // the current mode: nothing to do
  EXPECT_EQ(AX_TEST_GetCallCount(), 0u);

  ASSERT_FALSE(vo_->SetMode(3));
  ASSERT_FALSE(vo_->SetMode(5));  // keeps the assignment of mode 3, shows the sub picture
  EXPECT_EQ(vo_->Background(), sub.ivps.get());
  EXPECT_EQ(vo_->Mode(), 5);
  EXPECT_EQ(testkit::calls::Among({"AX_VO_EnableChn", "AX_VO_DisableChn"}).back(), "AX_VO_EnableChn");

  // The NPU node keeps the same books.
  vo_.reset();
  ASSERT_NO_FATAL_FAILURE(Make(true, primary, sub));
  ASSERT_FALSE(npu_->SetMode(2));
  s = npu_->Sub();
  EXPECT_EQ(s.height, 360);
  EXPECT_EQ(npu_->Background(), sub.ivps.get());
  ASSERT_FALSE(npu_->SetMode(5));
  EXPECT_EQ(npu_->Background(), sub.ivps.get());
}

// Each mode against the picture OpenCV makes: the background fitted into the whole picture and
// the foreground into the sub rectangle, over it (video output) or blended at 127/255 (NPU).
TEST_F(PipNodes, EachModeComposesWhatItsRowSays) {
  const int W = 640, H = 360;
  for (bool npu : {false, true}) {
    // A node closes its inputs with it (they feed nothing else): each node has its own.
    Input& primary = MakeInput(Primary(W, H));
    Input& sub = MakeInput(Sub(160, 128));
    ASSERT_NO_FATAL_FAILURE(Make(npu, primary, sub));
    node::Pip& pip = Made(npu);
    bool subBack = false;
    for (int mode : {0, 1, 2, 3, 5}) {
      ASSERT_FALSE(pip.SetMode(mode));
      if (mode <= 3) subBack = mode >= 2;
      const cv::Mat& bgIn = subBack ? sub.picture.bgr : primary.picture.bgr;
      const cv::Mat& fgIn = subBack ? primary.picture.bgr : sub.picture.bgr;
      const node::SubRect s = Sub();
      const cv::Rect rect(s.x, s.y, s.width, s.height);
      cv::Mat want = visiond::testing::Letterbox(bgIn, W, H);
      // The NPU compositor blends the sub picture in modes 0 and 2 only; the video output shows
      // it in every mode that does not hide it.
      const bool shown = npu ? mode == 0 || mode == 2 : !node::HidesSub(mode);
      if (shown) {
        const cv::Mat fg = visiond::testing::Letterbox(fgIn, s.width, s.height);
        if (npu) {
          cv::addWeighted(want(rect), 128.0 / 255, fg, 127.0 / 255, 0, want(rect));
        } else {
          fg.copyTo(want(rect));
        }
      }
      double inside = 0, outside = 0;
      const bool matched = testkit::WaitFor([&] {
        const cv::Mat got = Composed(pip);
        if (got.empty()) return false;
        inside = RegionPsnr(got, want, rect, true);
        outside = RegionPsnr(got, want, rect, false);
        return inside > 28 && outside > 25;  // the letterbox's edges round apart
      });
      EXPECT_TRUE(matched) << (npu ? "npu" : "vo") << " mode " << mode << ": " << inside << " dB in the sub rectangle, "
                           << outside << " dB around it";
    }
    vo_.reset();
    npu_.reset();
  }
}

TEST_F(PipNodes, WhileTheSubPictureIsHiddenTheSubFeederTakesNoFrames) {
  Input& primary = MakeInput(Primary(640, 360), false);  // never fed: its feeder waits in one call
  Input& sub = MakeInput(Sub(160, 128));
  ASSERT_NO_FATAL_FAILURE(Make(false, primary, sub));
  auto takes = [] { return testkit::calls::Among({"AX_IVPS_GetChnFrame"}).size(); };
  ASSERT_TRUE(testkit::WaitFor([&] { return takes() > 10; }));
  ASSERT_FALSE(vo_->SetMode(1));
  const size_t hidden = takes();
  // Frames go unread meanwhile: the sub group drops them.
  const uint64_t dropped = AX_TEST_FramesDropped();
  ASSERT_TRUE(testkit::WaitFor([&] { return AX_TEST_FramesDropped() > dropped + 20; }));
  EXPECT_LE(takes(), hidden + 1);  // at most the wait that was under way
  ASSERT_FALSE(vo_->SetMode(0));
  EXPECT_TRUE(testkit::WaitFor([&] { return takes() > hidden + 10; }));
}

TEST_F(PipNodes, ASubPictureLargerThanTheSubPoolIsLoggedOncePerChange) {
  // Mode 0 makes 256 x 144 sub blocks; mode 2 asks for 256 x 204 pictures.
  Input& primary = MakeInput(Primary(640, 512));
  Input& sub = MakeInput(Sub(1920, 1080));
  ASSERT_NO_FATAL_FAILURE(Make(false, primary, sub));
  ASSERT_TRUE(testkit::WaitFor([&] { return !Composed(*vo_).empty(); }));
  testkit::StderrCapture capture;
  ASSERT_FALSE(vo_->SetMode(2));
  const uint64_t dropped = AX_TEST_FramesDropped();
  const size_t takes = testkit::calls::Among({"AX_IVPS_GetChnFrame"}).size();
  // Many sub frames come and go while it is too large.
  const bool passed =
      testkit::WaitFor([&] { return testkit::calls::Among({"AX_IVPS_GetChnFrame"}).size() > takes + 40; });
  ASSERT_FALSE(vo_->SetMode(0));
  ASSERT_TRUE(testkit::WaitFor([&] { return AX_TEST_FramesDropped() > dropped + 20; }));
  // Fitting sub frames taken after the change: the feeder has logged its way back.
  const size_t back = testkit::calls::Among({"AX_IVPS_GetChnFrame"}).size();
  ASSERT_TRUE(testkit::WaitFor([&] { return testkit::calls::Among({"AX_IVPS_GetChnFrame"}).size() > back + 10; }));
  // Those takes may all be the primary feeder's on a busy machine: the sub picture shown again
  // says the sub feeder has passed its log line (the mode change emptied the sub channel).
  const node::SubRect s = vo_->Sub();
  const cv::Rect rect(s.x, s.y, s.width, s.height);
  const cv::Mat subWant = visiond::testing::Letterbox(sub.picture.bgr, s.width, s.height);
  cv::Mat want(vo_->Height(), vo_->Width(), CV_8UC3, cv::Scalar(0, 0, 0));
  subWant.copyTo(want(rect));
  ASSERT_TRUE(testkit::WaitFor([&] {
    const cv::Mat got = Composed(*vo_);
    return !got.empty() && RegionPsnr(got, want, rect, true) > 28;
  }));
  const std::string log = capture.Stop();
  ASSERT_TRUE(passed);
  auto count = [&](const std::string& text) {
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("sub picture 256x204 is larger than the sub pool's blocks"), 1u) << log;
  EXPECT_EQ(count("fits the sub pool again"), 1u) << log;
  // The primary picture went on meanwhile.
  EXPECT_FALSE(Composed(*vo_).empty());
}

TEST_F(PipNodes, AFailedImageSwapKeepsTheOldImagesAndMode) {
  Input& primary = MakeInput(Primary(640, 360));
  Input& sub = MakeInput(Sub(160, 128));
  ASSERT_NO_FATAL_FAILURE(Make(true, primary, sub));
  const node::SubRect before = npu_->Sub();
  const uint32_t cmm = AX_TEST_CmmInUse();
  ASSERT_EQ(AX_TEST_InjectFailure("AX_SYS_MemAlloc", 0x80020004), 0);
  EXPECT_TRUE(npu_->SetMode(2));
  AX_TEST_ClearFailures();
  EXPECT_EQ(npu_->Mode(), 0);
  EXPECT_EQ(npu_->Sub().height, before.height);
  EXPECT_EQ(npu_->Background(), primary.ivps.get());
  EXPECT_EQ(AX_TEST_CmmInUse(), cmm);
  EXPECT_FALSE(Composed(*npu_).empty());
  // And a swap that succeeds replaces both images, the old ones freed.
  ASSERT_FALSE(npu_->SetMode(2));
  EXPECT_EQ(AX_TEST_CmmInUse(), cmm);
  EXPECT_FALSE(Composed(*npu_).empty());
}

// Run under the sanitizers: modes change from another task while the pump composes and the
// feeders feed; nothing is used after it was freed and every block comes back.
TEST_F(PipNodes, ModesChangeWhileFramesFlow) {
  for (bool npu : {false, true}) {
    Input& primary = MakeInput(Primary(640, 360));
    Input& sub = MakeInput(Sub(320, 256));
    ASSERT_NO_FATAL_FAILURE(Make(npu, primary, sub));
    node::Pip& pip = Made(npu);
    std::atomic<int> composed{0};
    std::jthread pump([&](std::stop_token stop) {
      while (!stop.stop_requested()) {
        node::FrameResult got = pip.GetFrame(nullptr);
        if (got.frame) {
          pip.ReleaseFrame(*got.frame);
          ++composed;
        }
      }
    });
    const int modes[] = {0, 2, 1, 3, 5, 2, 0, 3, 1, 5};
    for (int round = 0; round < 6; ++round) {
      for (int m : modes) {
        EXPECT_FALSE(pip.SetMode(m));
        std::this_thread::yield();
      }
      const int at = composed.load();
      ASSERT_TRUE(testkit::WaitFor([&] { return composed.load() > at; }));
    }
    pip.Close();  // ends the pump's wait
    pump = {};
    vo_.reset();
    npu_.reset();
  }
}

}  // namespace
