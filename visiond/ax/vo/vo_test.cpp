// The video-output wrapper over the stand-in SDK: a layer of two channels composes what OpenCV
// composes from the same pictures; the fixed layer attribute; GetLayerFrame riding over
// failures; error texts.
#include "visiond/ax/vo/vo.h"

#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "ax_sys_api.h"
#include "ax_test.h"
#include "testing/pictures.h"

namespace {

constexpr int kW = 640, kH = 360;

// A BGR picture packed into NV12 on a pool block, as a kind-0 node frame.
struct Picture {
  AX_VIDEO_FRAME_T frame{};
  cv::Mat bgr;  // what the NV12 holds, back in BGR

  Picture(AX_POOL pool, const cv::Mat& src)
      : frame(testkit::pictures::Frame(pool, src)), bgr(testkit::pictures::FromFrame(frame)) {}
  ~Picture() { AX_POOL_ReleaseBlock(frame.u32BlkId[0]); }
  ax::NodeFrame Node() {
    ax::NodeFrame f;
    f.Type = ax::NodeFrameVideo;
    f.Frame = &frame;
    return f;
  }
};

cv::Mat Pattern(int w, int h, int seed) {
  cv::Mat m(h, w, CV_8UC3);
  cv::RNG rng(seed);
  rng.fill(m, cv::RNG::UNIFORM, 0, 256);
  cv::GaussianBlur(m, m, {0, 0}, 6.0);
  cv::normalize(m, m, 0, 255, cv::NORM_MINMAX);
  cv::circle(m, {w / 3, h / 2}, h / 4, {20, 200, 240}, cv::FILLED);
  return m;
}

class Vo : public ::testing::Test {
 protected:
  void SetUp() override {
    AX_TEST_Reset();
    ASSERT_EQ(AX_SYS_Init(), 0);
    ASSERT_FALSE(vo::Init());
    AX_POOL_CONFIG_T c{};
    c.BlkSize = 1280 * 720 * 3 / 2;
    c.BlkCnt = 4;
    pool_ = AX_POOL_CreatePool(&c);
  }
  void TearDown() override {
    AX_TEST_Reset();
    EXPECT_EQ(AX_TEST_BlocksInUse(), 0u);
  }

  // The HDMI node's order of set-up, with `chns` channels.
  static void BringUp(int chns) {
    ASSERT_FALSE(vo::SetPubAttr(0, kW, kH, 60));
    ASSERT_FALSE(vo::Enable(0));
    ASSERT_FALSE(vo::SetVideoLayerAttr(0, kW, kH, chns));
    ASSERT_FALSE(vo::EnableVideoLayer(0));
    ASSERT_FALSE(vo::BindVideoLayer(0, 0));
  }

  AX_POOL pool_ = 0;
};

TEST_F(Vo, TwoChannelsComposeAsOpenCvComposesThem) {
  BringUp(2);
  const cv::Rect a(0, 0, 400, 224), b(400, 200, 240, 160);
  ASSERT_FALSE(vo::SetChnAttr(0, 0, a.x, a.y, a.width, a.height));
  ASSERT_FALSE(vo::SetChnAttr(0, 1, b.x, b.y, b.width, b.height));
  ASSERT_FALSE(vo::EnableChn(0, 0));
  ASSERT_FALSE(vo::EnableChn(0, 1));
  Picture big(pool_, Pattern(1280, 720, 1)), small(pool_, Pattern(160, 96, 2));
  ASSERT_FALSE(vo::SendFrame(0, 0, big.Node()));
  ASSERT_FALSE(vo::SendFrame(0, 1, small.Node()));

  // A composition begun after both pictures arrived: the one waiting and the one under way when
  // they came may lack them (on a slow processor one is nearly always under way), so two past
  // the first handed out.
  AX_VIDEO_FRAME_T f = vo::GetLayerFrame(0);
  const AX_U64 first = f.u64SeqNum;
  while (f.u64SeqNum < first + 2) {
    ASSERT_FALSE(vo::ReleaseLayerFrame(0, f));
    f = vo::GetLayerFrame(0);
  }
  ASSERT_EQ(f.u32Width, static_cast<AX_U32>(kW));
  ASSERT_EQ(f.u32Height, static_cast<AX_U32>(kH));
  const auto* px = reinterpret_cast<const uint8_t*>(f.u64VirAddr[0]);
  const int stride = static_cast<int>(f.u32PicStride[0]);
  cv::Mat composed;
  cv::cvtColorTwoPlane(cv::Mat(kH, kW, CV_8UC1, const_cast<uint8_t*>(px), stride),
                       cv::Mat(kH / 2, kW / 2, CV_8UC2, const_cast<uint8_t*>(px) + stride * kH, stride), composed,
                       cv::COLOR_YUV2BGR_NV12);

  cv::Mat expected(kH, kW, CV_8UC3, cv::Scalar(0, 0, 0));  // background colour 0
  cv::Mat ra = expected(a), rb = expected(b);
  cv::resize(big.bgr, ra, a.size(), 0, 0, cv::INTER_AREA);
  cv::resize(small.bgr, rb, b.size(), 0, 0, cv::INTER_LINEAR);
  EXPECT_GT(cv::PSNR(composed, expected), 30.0);
  EXPECT_GT(cv::PSNR(composed(a), expected(a)), 30.0);
  EXPECT_GT(cv::PSNR(composed(b), expected(b)), 30.0);
  ASSERT_FALSE(vo::ReleaseLayerFrame(0, f));
  EXPECT_EQ(vo::ReleaseLayerFrame(0, f).str(), "VO 0x8003000A");  // given back twice
}

TEST_F(Vo, TheLayerAttributeIsFixedButForSizeAndChannels) {
  const AX_VO_VIDEO_LAYER_ATTR_T a = vo::LayerAttrOf(1920, 1080, 2);
  EXPECT_EQ(a.u32ChnNr, 2u);
  EXPECT_EQ(a.u32PoolId, 0xFFFFFFFFu);
  EXPECT_EQ(a.u64KeepChnPrevFrameBitmap, ~AX_U64{0});
  EXPECT_EQ(a.enLayerSync, 3);
  EXPECT_EQ(a.u32FrameRate, 30u);
  EXPECT_EQ(a.enDispatchMode, 1);
  ASSERT_FALSE(vo::SetVideoLayerAttr(1, 1920, 1080, 2));
  AX_VO_VIDEO_LAYER_ATTR_T back{};
  ASSERT_EQ(AX_VO_GetVideoLayerAttr(1, &back), 0);
  EXPECT_EQ(back.stImageSize.u32Width, 1920u);
  EXPECT_EQ(back.stDispRect.u32Height, 1080u);
  EXPECT_EQ(vo::SetVideoLayerAttr(1, 1921, 1080, 2).str(), "VO 0x8003000A");
  EXPECT_EQ(vo::EnableChn(1, 0).str(), "VO 0x80030014");  // a channel without its rectangle
}

TEST_F(Vo, GetLayerFrameRetriesUntilTheLayerYieldsAPicture) {
  BringUp(1);
  for (int i = 0; i < 3; ++i) AX_TEST_InjectFailure("AX_VO_GetLayerFrame", 0x80030027);
  AX_TEST_ClearCallLog();
  const AX_VIDEO_FRAME_T f = vo::GetLayerFrame(0);
  EXPECT_NE(f.u32BlkId[0], 0u);
  EXPECT_EQ(AX_TEST_CallLog(), std::vector<std::string>(4, "AX_VO_GetLayerFrame"));
  EXPECT_FALSE(vo::ReleaseLayerFrame(0, f));
}

}  // namespace
