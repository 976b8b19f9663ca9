// The IVPS node, the NPU scaler and the colour converter on the stand-in SDK.
#include "visiond/flow/node/ivps.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <thread>

#include "ax_test.h"
#include "testing/call_log.h"
#include "testing/wait.h"
#include "visiond/ax/pool/pool.h"
#include "visiond/ax/sys/sys.h"
#include "visiond/ax/sys/views.h"
#include "visiond/flow/flow.h"
#include "visiond/flow/id_set.h"
#include "visiond/flow/node/csc.h"
#include "visiond/flow/node/scale_npu.h"

namespace {

using namespace std::chrono_literals;

// Blocks in use once the SDK's workers have let go of what they still hold (or after the wait).
uint32_t SettledBlocks(uint32_t expected) {
  // The result of the wait is dropped on purpose: the count is read again, so a mismatch shows the
  // real number in the caller's assertion.
  testkit::WaitFor([&] { return AX_TEST_BlocksInUse() == expected; });
  return AX_TEST_BlocksInUse();
}

// Starts each test from a reset SDK and notes the lowest free group number and the blocks in use
// after flow::Init. The tests compare against these baselines rather than against zero, so
// whatever is taken by then does not upset them.
class IvpsNodes : public ::testing::Test {
 protected:
  void SetUp() override {
    AX_TEST_Reset();
    ASSERT_FALSE(flow::Init());
    baseGroup_ = node::IvpsGroupIds().Lowest();
    baseBlocks_ = AX_TEST_BlocksInUse();
  }
  void TearDown() override {
    // A test may have destroyed a kept node already; Destory then returns at once.
    for (auto& n : made_) n->Destory();
    AX_TEST_Reset();
  }

  // The reference points into made_, and a later Keep may move the vector's elements. The tests
  // therefore hold on to the node itself, as in *Keep(...), which stays where it is.
  std::unique_ptr<node::Ivps>& Keep(std::unique_ptr<node::Ivps> n) { return made_.emplace_back(std::move(n)); }

  // A kind-0 NV12 frame of the common pools with luma `y` and neutral chroma.
  static ax::NodeFrame Grey(int w, int h, uint8_t y) {
    ax::Result<ax::NodeFrame> f = pool::GetVideoFrame(w, h, ax::AX_FORMAT_YUV420_SEMIPLANAR, -1);
    EXPECT_TRUE(f.ok());
    const AX_VIDEO_FRAME_T* v = sys::VideoFrameOf(*f);
    auto* p = static_cast<uint8_t*>(f->Blk.VirAddr);
    // Fills whole strides, padding included. At 320x240 the stride is 320, as 320 is a multiple of
    // 64: 76800 bytes of luma, then 38400 of chroma.
    std::memset(p, y, v->u32PicStride[0] * h);
    std::memset(p + v->u32PicStride[0] * h, 128, v->u32PicStride[0] * h / 2);
    f->Width = w;
    f->Height = h;
    f->Format = ax::AX_FORMAT_YUV420_SEMIPLANAR;
    // The block goes to the caller, who has to release it.
    return *f;
  }

  int baseGroup_ = 0;
  uint32_t baseBlocks_ = 0;
  std::vector<std::unique_ptr<node::Ivps>> made_;
};

// Makes two good groups, then lets each bring-up step fail in turn while both stay up, and checks
// the undo calls and the group numbers after each failure.
TEST_F(IvpsNodes, GroupsTakeTheLowestFreeNumberAndAFailedBringUpUndoesItsSteps) {
  ax::Result<std::unique_ptr<node::Ivps>> a = node::NewIvps(320, 240, ax::AX_FORMAT_YUV420_SEMIPLANAR, 1, -1);
  ASSERT_TRUE(a.ok()) << a.error().str();
  node::Ivps& first = *Keep(std::move(*a));
  EXPECT_EQ(first.GetGrpId(), baseGroup_);
  EXPECT_EQ(first.Label(), "Ivps");
  EXPECT_EQ(first.GetModId(), ax::AX_ID_IVPS);
  ax::Result<std::unique_ptr<node::Ivps>> b = node::NewIvps(320, 240, ax::AX_FORMAT_YUV420_SEMIPLANAR, 1, -1);
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(Keep(std::move(*b))->GetGrpId(), baseGroup_ + 1);

  struct Case {
    const char* fails;
    std::vector<std::string> undone;
  };
  // The failing call itself is never undone, only the steps before it, last one first. A failed
  // SetPipelineAttr has just the created group to remove, while a failed EnableChn has a started
  // one to stop as well.
  const Case cases[] = {
      {"AX_IVPS_CreateGrp", {}},
      {"AX_IVPS_SetPipelineAttr", {"AX_IVPS_DestoryGrp"}},
      {"AX_IVPS_StartGrp", {"AX_IVPS_DestoryGrp"}},
      {"AX_IVPS_EnableChn", {"AX_IVPS_StopGrp", "AX_IVPS_DestoryGrp"}},
  };
  for (const Case& c : cases) {
    AX_TEST_InjectFailure(c.fails, 0x800D0014);
    ax::Result<std::unique_ptr<node::Ivps>> failed = node::NewIvps(64, 64, ax::AX_FORMAT_YUV420_SEMIPLANAR, 0, -1);
    ASSERT_FALSE(failed.ok()) << c.fails;
    EXPECT_EQ(failed.error().str(), "IVPS 0x800D0014");
    EXPECT_EQ(testkit::calls::After(c.fails), c.undone) << c.fails;
    // The two good groups hold the baseline number and the next one, so baseline + 2 is the number
    // each failed attempt took and must have given back.
    EXPECT_EQ(node::IvpsGroupIds().Lowest(), baseGroup_ + 2) << c.fails;  // left free
  }
  EXPECT_EQ(AX_TEST_HandlesInUse(), 2u);  // only the two good groups

  // Destory gives the number back.
  ASSERT_FALSE(first.Destory());
  // The second group still holds baseline + 1, so the lowest free number drops back to the gap the
  // first one left.
  EXPECT_EQ(node::IvpsGroupIds().Lowest(), baseGroup_);
}

TEST_F(IvpsNodes, AGetWithATimeOutReturnsTheTimeOutErrorWhenNoFrameCame) {
  ax::Result<std::unique_ptr<node::Ivps>> made = node::NewIvps(320, 240, ax::AX_FORMAT_YUV420_SEMIPLANAR, 2, -1);
  ASSERT_TRUE(made.ok());
  node::Ivps& n = *Keep(std::move(*made));
  const auto start = std::chrono::steady_clock::now();
  node::FrameResult got = n.GetFrameTimeout(100);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(got.frame);
  EXPECT_EQ(got.err.str(), "IVPS 0x800D0027");
  // Allows the wait to end up to 10 ms short of the 100 ms asked for.
  EXPECT_GE(took, 90ms);
  EXPECT_LT(took, 60s);  // it came back on its own rather than waiting for a frame
}

TEST_F(IvpsNodes, FramesGoThroughTheGroupsFilters) {
  ax::Result<std::unique_ptr<node::Ivps>> made = node::NewIvps(320, 240, ax::AX_FORMAT_YUV420_SEMIPLANAR, 2, -1);
  ASSERT_TRUE(made.ok());
  node::Ivps& n = *Keep(std::move(*made));
  // The output size checked below comes from these two arguments; the group itself was made for
  // 320x240 frames.
  ASSERT_FALSE(n.ConfigFilter(2, "enable", {160, 120}));
  ax::NodeFrame in = Grey(320, 240, 90);
  ASSERT_FALSE(n.SendFrame(in));
  // The test gives up its hold on the input before fetching the output, so the group has to keep
  // the block alive for as long as it needs it.
  ASSERT_FALSE(pool::ReleaseBlock(in.Blk));
  // A limit of 30 s makes a lost frame fail the test instead of hanging it.
  node::FrameResult got = n.GetFrameTimeout(30000);
  ASSERT_TRUE(got.frame) << got.err.str();
  const ax::NodeFrame& f = *got.frame;
  EXPECT_EQ(f.Type, ax::NodeFrameVideo);
  EXPECT_EQ(f.Width, 160);
  EXPECT_EQ(f.Height, 120);
  EXPECT_EQ(f.Format, ax::AX_FORMAT_YUV420_SEMIPLANAR);
  EXPECT_EQ(f.Size, 192 * 120 * 3 / 2);  // the stride is the width rounded up to 64
  const AX_VIDEO_FRAME_T* v = sys::VideoFrameOf(f);
  // Row 60, column 80 is the middle of the 160x120 picture. The input is one even grey, so scaling
  // has to leave its luma at 90.
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(v->u64VirAddr[0]))[192 * 60 + 80], 90);
  EXPECT_FALSE(n.ReleaseFrame(f));
  // Input and output blocks must both be back; the wait covers workers that let go a little later.
  EXPECT_EQ(SettledBlocks(baseBlocks_), baseBlocks_);
}

// An NV12 picture of w x h in a Cmm buffer (kind 10): luma a left-to-right ramp, chroma neutral.
struct CmmPicture {
  ax::Cmm cmm;
  // Refers to the memory in cmm, so cmm is freed only once no node uses the frame any more.
  ax::NodeFrame frame;
};
CmmPicture Ramp(int w, int h) {
  CmmPicture p;
  ax::Result<ax::Cmm> cmm = sys::MemAlloc(w * h * 3 / 2);
  EXPECT_TRUE(cmm.ok());
  p.cmm = *cmm;
  auto* data = static_cast<uint8_t*>(p.cmm.VirAddr);
  for (int y = 0; y < h; ++y) {
    // With w = 320 the luma runs from 40 at x = 0 through 120 at x = 160 to 199 at x = 319, so it
    // never overflows a byte.
    for (int x = 0; x < w; ++x) data[y * w + x] = static_cast<uint8_t>(40 + 160 * x / w);
  }
  std::memset(data + w * h, 128, w * h / 2);
  p.frame = sys::CmmNodeFrame(p.cmm);
  p.frame.Width = w;
  p.frame.Height = h;
  // The rows are packed without padding, unlike the pool frames, whose stride is rounded up to 64.
  p.frame.Stride = w;
  p.frame.FrameWidth = w;
  p.frame.FrameHeight = h;
  p.frame.Format = ax::AX_FORMAT_YUV420_SEMIPLANAR;
  return p;
}

TEST_F(IvpsNodes, ScaleNpuHandsOnOneScaledFrameAtATimeAndLeaksNoBlockOnFailure) {
  node::ScaleNpu scaler(160, 120, false);
  EXPECT_EQ(scaler.Label(), "ScaleNpu");
  EXPECT_EQ(scaler.GetModId(), ax::AX_ID_MIN);
  CmmPicture src = Ramp(320, 240);

  // SendFrame returns only after the frame has been taken, so it needs a thread of its own; called
  // here directly it would block the GetFrame below.
  auto sent = std::async(std::launch::async, [&] { return scaler.SendFrame(src.frame); });
  node::FrameResult got = scaler.GetFrame(nullptr);  // the sender waits for this
  ASSERT_TRUE(got.frame);
  EXPECT_FALSE(sent.get());
  const ax::NodeFrame& f = *got.frame;
  EXPECT_EQ(f.Width, 160);
  EXPECT_EQ(f.Height, 120);
  const auto* y = static_cast<const uint8_t*>(f.Blk.VirAddr);
  // Halving the width maps output column 5 to about source column 10, where the ramp is 45, and
  // column 155 to about 310, where it is 195. The rows are 192 bytes apart.
  EXPECT_LT(y[60 * 192 + 5], 60);     // the dark left end of the ramp...
  EXPECT_GT(y[60 * 192 + 155], 180);  // ...and its bright right end
  EXPECT_FALSE(scaler.ReleaseFrame(f));
  EXPECT_EQ(AX_TEST_BlocksInUse(), baseBlocks_);

  // A failing scale: one log line, no block kept, nothing handed on.
  testing::internal::CaptureStderr();
  AX_TEST_InjectFailure("AX_NPU_CV_CropResizeImageForSplitYUV", 0x800B000A);
  // Nobody is taking frames here, so the call can return only because the failure ends it before
  // the hand-over.
  EXPECT_EQ(scaler.SendFrame(src.frame).str(), "NPU 0x800B000A");
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  EXPECT_NE(log.find("NPU 0x800B000A"), std::string::npos);
  EXPECT_EQ(AX_TEST_BlocksInUse(), baseBlocks_);

  // Letterboxed: a wide picture keeps its shape, with borders above and below.
  node::ScaleNpu boxed(160, 120, true);
  // Fitting 320x120 into 160x120 halves it to 160x60, which leaves 60 rows for the borders. Row 2
  // lies in the upper border and row 60 in the picture.
  CmmPicture wide = Ramp(320, 120);
  auto sentWide = std::async(std::launch::async, [&] { return boxed.SendFrame(wide.frame); });
  node::FrameResult fitted = boxed.GetFrame(nullptr);
  ASSERT_TRUE(fitted.frame);
  EXPECT_FALSE(sentWide.get());
  const auto* fy = static_cast<const uint8_t*>(fitted.frame->Blk.VirAddr);
  EXPECT_NE(fy[2 * 192 + 155], fy[60 * 192 + 155]);  // border row against picture row
  EXPECT_FALSE(boxed.ReleaseFrame(*fitted.frame));
  EXPECT_FALSE(sys::MemFree(src.cmm));
  EXPECT_FALSE(sys::MemFree(wide.cmm));
}

TEST_F(IvpsNodes, CscConvertsIntoFramesOfItsOwnPool) {
  ax::Result<std::unique_ptr<node::CSC>> made = node::NewCSC(160, 120, ax::AX_FORMAT_YUV420_SEMIPLANAR);
  ASSERT_TRUE(made.ok()) << made.error().str();
  node::CSC& csc = **made;
  EXPECT_EQ(csc.Label(), "CSC");
  ax::Result<ax::NodeFrame> bgr = pool::GetVideoFrame(160, 120, ax::AX_FORMAT_BGR888, -1);
  ASSERT_TRUE(bgr.ok());
  auto* px = static_cast<uint8_t*>(bgr->Blk.VirAddr);
  // Covers the padding too: a row is 192 pixels of 3 bytes, though only 160 are picture. The bytes
  // run blue, green, red.
  for (int i = 0; i < 192 * 120; ++i) {
    px[3 * i] = 0;  // pure red
    px[3 * i + 1] = 0;
    px[3 * i + 2] = 255;
  }
  bgr->Width = 160;
  bgr->Height = 120;
  bgr->Format = ax::AX_FORMAT_BGR888;
  // As with the scaler, the sender waits for its frame to be taken and so runs beside the
  // GetFrame.
  auto sent = std::async(std::launch::async, [&] { return csc.SendFrame(*bgr); });
  node::FrameResult got = csc.GetFrame(nullptr);
  ASSERT_TRUE(got.frame) << got.err.str();
  EXPECT_FALSE(sent.get());
  EXPECT_EQ(got.frame->Format, ax::AX_FORMAT_YUV420_SEMIPLANAR);
  const auto* y = static_cast<const uint8_t*>(got.frame->Blk.VirAddr);
  // Limited-range BT.601 puts full red at 16 + 65.5, about 81.5; the tolerance absorbs rounding.
  EXPECT_NEAR(y[60 * 192 + 80], 82, 3);          // red's luma
  // Chroma starts after 192 * 120 luma bytes. Its row 30 serves luma rows 60 and 61, and the odd
  // offset 41 picks V, since U and V alternate with U first.
  EXPECT_GT(y[192 * 120 + 30 * 192 + 41], 200);  // and its strong V
  EXPECT_FALSE(csc.ReleaseFrame(*got.frame));
  EXPECT_FALSE(pool::ReleaseBlock(bgr->Blk));

  AX_TEST_InjectFailure("AX_POOL_CreatePool", 1);
  ax::Result<std::unique_ptr<node::CSC>> failed = node::NewCSC(160, 120, ax::AX_FORMAT_YUV420_SEMIPLANAR);
  ASSERT_FALSE(failed.ok());
  // The text does not carry the injected 1: a pool that could not be created is reported as all
  // ones.
  EXPECT_EQ(failed.error().str(), "POOL 0xFFFFFFFF");
}

}  // namespace
