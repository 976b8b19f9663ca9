// The video output through its C interface: the compositor's background and channels, keeping
// or dropping a channel's last picture, pictures fed through a binding, the PNG dumps, and
// waiting calls ended by disabling the layer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <opencv2/imgcodecs.hpp>

#include "ax_ivps_api.h"
#include "ax_sys_api.h"
#include "ax_test.h"
#include "ax_vo_api.h"
#include "testing/pictures.h"
#include "testing/sdk_test.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace {

constexpr int kW = 128, kH = 64;
constexpr AX_U64 kPictureBytes = 64 * 32 * 3 / 2;  // the channels' pictures
// Any composition may write the process's first PNG dump, which loads the codec: generous.
constexpr AX_S32 kWaitMs = 60000;
constexpr std::chrono::milliseconds kWait{kWaitMs};

// The dump folder is a setting read once per process, before any composition.
const testkit::TempDir kDumpFolder("vo-dump");
const std::filesystem::path kDumpDir = [] {
  setenv("MEDIASDK_VO_DUMP_DIR", kDumpFolder.path().c_str(), 1);
  setenv("MEDIASDK_VO_DUMP_EVERY", "2", 1);
  return kDumpFolder.path();
}();

class Vo : public testkit::SdkTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(SdkTest::SetUp());
    ASSERT_EQ(AX_VO_Init(), 0);
    // One block: once the pool can give it again, the layer has let go of the picture on it.
    pool_ = testkit::pictures::Pool(kPictureBytes, 1);
  }

  static void Layer(AX_U64 keep) {
    AX_VO_VIDEO_LAYER_ATTR_T a{};
    a.stDispRect = {0, 0, kW, kH};
    a.stImageSize = {kW, kH};
    a.enPixFmt = AX_FORMAT_YUV420_SEMIPLANAR;
    a.u32FrameRate = 50;
    a.u32FifoDepth = 1;
    a.u32ChnNr = 2;
    a.u32BkClr = 0x0000FF;
    a.u32PoolId = AX_INVALID_POOLID;
    a.u64KeepChnPrevFrameBitmap = keep;
    ASSERT_EQ(AX_VO_SetVideoLayerAttr(0, &a), 0);
    ASSERT_EQ(AX_VO_EnableVideoLayer(0), 0);
    const AX_VO_CHN_ATTR_T c{{16, 8, 64, 32}, 1};
    ASSERT_EQ(AX_VO_SetChnAttr(0, 0, &c), 0);
    ASSERT_EQ(AX_VO_EnableChn(0, 0), 0);
  }

  // The luma of the composed picture at (x, y), from a fresh composition.
  static int LumaAt(int x, int y) {
    AX_VIDEO_FRAME_T f{};
    // The third picture: the one waiting and the one being composed may both predate the last
    // change (the layer's FIFO holds one).
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(AX_VO_GetLayerFrame(0, &f, kWaitMs), 0);
      EXPECT_EQ(AX_VO_ReleaseLayerFrame(0, &f), 0);
    }
    EXPECT_EQ(AX_VO_GetLayerFrame(0, &f, kWaitMs), 0);
    const auto* px = reinterpret_cast<const uint8_t*>(f.u64VirAddr[0]);
    const int v = px[y * f.u32PicStride[0] + x];
    EXPECT_EQ(AX_VO_ReleaseLayerFrame(0, &f), 0);
    EXPECT_NE(AX_VO_ReleaseLayerFrame(0, &f), 0);  // once only
    return v;
  }

  // Whether nothing but the pool holds the block of the picture sent last.
  bool PictureLetGo() const {
    const AX_BLK blk = AX_POOL_GetBlock(pool_, kPictureBytes, nullptr);
    if (blk == AX_INVALID_BLOCKID) return false;
    AX_POOL_ReleaseBlock(blk);
    return true;
  }

  AX_VIDEO_FRAME_T Grey(uint8_t luma) {
    AX_VIDEO_FRAME_T f = testkit::pictures::Frame(pool_, 64, 32, 0);
    auto* px = reinterpret_cast<uint8_t*>(f.u64VirAddr[0]);
    std::memset(px, luma, 64 * 32);
    std::memset(px + 64 * 32, 128, 64 * 16);
    return f;
  }

  AX_POOL pool_ = 0;
};

TEST_F(Vo, AChannelKeepsItsLastPictureWhileItsBitIsSet) {
  Layer(~AX_U64{0});
  const int background = LumaAt(0, 0);
  EXPECT_NEAR(background, 41, 2);  // blue in limited-range luma
  AX_VIDEO_FRAME_T f = Grey(200);
  ASSERT_EQ(AX_VO_SendFrame(0, 0, &f, -1), 0);
  AX_POOL_ReleaseBlock(f.u32BlkId[0]);  // the channel holds its own reference
  EXPECT_EQ(LumaAt(40, 20), 200);
  EXPECT_EQ(LumaAt(40, 20), 200);
  EXPECT_EQ(LumaAt(2, 2), background);  // outside the channel's rectangle
}

TEST_F(Vo, AChannelWithoutItsBitShowsAPictureOnce) {
  Layer(0);
  AX_VIDEO_FRAME_T f = Grey(200);
  ASSERT_EQ(AX_VO_SendFrame(0, 0, &f, -1), 0);
  AX_POOL_ReleaseBlock(f.u32BlkId[0]);
  // The layer lets go of the picture once the composition showing it is queued; every
  // composition after that one shows the background.
  ASSERT_TRUE(testkit::WaitFor([&] { return PictureLetGo(); }, kWait));
  EXPECT_NEAR(LumaAt(40, 20), 41, 2);
}

TEST_F(Vo, ABoundSourceFeedsTheChannelAndCompositionsAreDumped) {
  Layer(~AX_U64{0});
  // An IVPS group that changes nothing hands its input on to what its channel is bound to.
  ASSERT_EQ(AX_IVPS_Init(), 0);
  const AX_IVPS_GRP_ATTR_T ga{};
  ASSERT_EQ(AX_IVPS_CreateGrp(3, &ga), 0);
  AX_IVPS_PIPELINE_ATTR_T pa{};
  pa.tFbInfo.PoolId = AX_INVALID_POOLID;
  pa.nOutChnNum = 1;
  ASSERT_EQ(AX_IVPS_SetPipelineAttr(3, &pa), 0);
  ASSERT_EQ(AX_IVPS_EnableChn(3, 0), 0);
  ASSERT_EQ(AX_IVPS_StartGrp(3), 0);
  const AX_MOD_INFO_T src{AX_ID_IVPS, 3, 0}, dst{AX_ID_VO, 0, 0};
  ASSERT_EQ(AX_SYS_Link(&src, &dst), 0);
  AX_VIDEO_FRAME_T f = Grey(120);
  ASSERT_EQ(AX_IVPS_SendFrame(3, &f, -1), 0);
  AX_POOL_ReleaseBlock(f.u32BlkId[0]);
  // Once the group's worker has passed it on.
  EXPECT_TRUE(testkit::WaitFor([] { return LumaAt(40, 20) == 120; }, kWait));
  EXPECT_TRUE(testkit::WaitFor(
      [] {
        for (const auto& e : std::filesystem::directory_iterator(kDumpDir)) {
          const cv::Mat png = cv::imread(e.path().string());
          if (png.cols == kW && png.rows == kH) return true;
        }
        return false;
      },
      kWait, std::chrono::milliseconds(20)));
}

TEST_F(Vo, DisablingTheLayerEndsTheCallsWaitingOnIt) {
  // The compositor gets one block: while the test holds the first composition no other can be
  // made, so the getter below waits until the disable however slow the machine is.
  const AX_POOL layerPool = testkit::pictures::Pool(kW * kH * 3 / 2, 1);
  AX_VO_VIDEO_LAYER_ATTR_T a{};
  a.stImageSize = {kW, kH};
  a.enPixFmt = AX_FORMAT_YUV420_SEMIPLANAR;
  a.u32FrameRate = 1;
  a.u32ChnNr = 1;
  a.u32PoolId = layerPool;
  ASSERT_EQ(AX_VO_SetVideoLayerAttr(0, &a), 0);
  ASSERT_EQ(AX_VO_EnableVideoLayer(0), 0);
  AX_VIDEO_FRAME_T f{};
  // The first composition comes at once (its PNG dump may be the process's first, loading the codec).
  ASSERT_EQ(AX_VO_GetLayerFrame(0, &f, kWaitMs), 0);
  std::atomic<AX_S32> got{0};
  std::thread getter([&] {
    AX_VIDEO_FRAME_T g{};
    got = AX_VO_GetLayerFrame(0, &g, -1);
  });
  EXPECT_TRUE(testkit::WaitFor([] { return AX_TEST_GetWaitingCalls() > 0; }, kWait));
  EXPECT_EQ(AX_TEST_GetWaitingCalls(), 1u);
  ASSERT_EQ(AX_VO_DisableVideoLayer(0), 0);
  getter.join();
  EXPECT_EQ(got, static_cast<AX_S32>(AX_DEF_ERR(AX_ID_VO, AX_ERR_FLOW_END)));
  EXPECT_EQ(AX_TEST_GetWaitingCalls(), 0u);
  ASSERT_EQ(AX_VO_ReleaseLayerFrame(0, &f), 0);  // a picture handed out outlives its layer
  // A channel not enabled takes no pictures; a layer without attribute does not start.
  AX_VIDEO_FRAME_T p = Grey(1);
  EXPECT_EQ(AX_VO_SendFrame(0, 1, &p, -1), static_cast<AX_S32>(AX_DEF_ERR(AX_ID_VO, AX_ERR_NOT_PERM)));
  AX_POOL_ReleaseBlock(p.u32BlkId[0]);
  EXPECT_EQ(AX_VO_EnableVideoLayer(1), static_cast<AX_S32>(AX_DEF_ERR(AX_ID_VO, AX_ERR_NOT_PERM)));
}

}  // namespace
