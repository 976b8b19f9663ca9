// The capture side of the stand-in SDK through its C interface: the per-pipe order of calls, the
// producer driven by a sensor table, bindings, night mode, the ISP's run and AE, autofocus
// statistics and raw frames.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "ax_isp_api.h"
#include "ax_isp_iq_api.h"
#include "ax_ivps_api.h"
#include "ax_mipi_api.h"
#include "ax_sys_api.h"
#include "ax_test.h"
#include "ax_vin_api.h"
#include "common/settings.h"
#include "testing/wait.h"

namespace {

using namespace std::chrono_literals;

constexpr AX_S32 kNotPerm = AX_DEF_ERR(AX_ID_VIN, AX_ERR_NOT_PERM);
constexpr AX_S32 kFlowEnd = AX_DEF_ERR(AX_ID_VIN, AX_ERR_FLOW_END);
constexpr int kW = 320, kH = 240;  // the pipe and channel size of these tests
constexpr AX_S32 kWaitMs = 30000;  // for a frame: generous, the machine may be loaded
constexpr std::chrono::milliseconds kWait{kWaitMs};

// A sensor that paints flat pictures: luma and chroma as set, counting its calls.
struct FlatSensor {
  static inline std::atomic<int> luma{128};
  static inline std::atomic<float> fps{50};
  static inline std::atomic<int> captures{0};
  static inline std::atomic<int> streamingCalls{0};
  static inline std::atomic<uint64_t> lastTimeUs{0};  // the scene time of the last capture

  static AX_S32 Capture(AX_U8, const AX_SNS_IMAGE_T* img) {
    for (AX_U32 y = 0; y < img->nHeight; ++y) std::memset(img->pLuma + y * img->nStride, luma, img->nWidth);
    for (AX_U32 y = 0; y < img->nHeight / 2; ++y) {
      AX_U8* uv = img->pChroma + y * img->nStride;
      for (AX_U32 x = 0; x < img->nWidth; x += 2) {
        uv[x] = 90;
        uv[x + 1] = 200;
      }
    }
    lastTimeUs = img->nTimeUs;
    ++captures;
    return AX_SUCCESS;
  }
  static AX_S32 Params(AX_U8, AX_SNS_PARAMS_T* p) {
    *p = AX_SNS_PARAMS_T{};
    p->sns_dev_attr.fFrameRate = fps;
    p->sns_ae_param.nIntTime = 10000;
    p->sns_ae_param.fAGain = 1;
    return AX_SUCCESS;
  }
  static AX_S32 Streaming(AX_U8, AX_BOOL) {
    ++streamingCalls;
    return AX_SUCCESS;
  }
  static const AX_SENSOR_REGISTER_FUNC_T* Table() {
    static AX_SENSOR_REGISTER_FUNC_T t = [] {
      AX_SENSOR_REGISTER_FUNC_T f{};
      f.pfn_sensor_capture = Capture;
      f.pfn_sensor_get_params = Params;
      f.pfn_sensor_streaming_ctrl = Streaming;
      return f;
    }();
    return &t;
  }
};

const AX_ISP_AE_REGFUNCS_T kAe{AX_ISP_ALG_AeInit, AX_ISP_ALG_AeRun, AX_ISP_ALG_AeDeInit, AX_ISP_ALG_AeCtrl};
const AX_ISP_AWB_REGFUNCS_T kAwb{AX_ISP_ALG_AwbInit, AX_ISP_ALG_AwbRun, AX_ISP_ALG_AwbDeInit};

AX_SNS_ATTR_T SnsAttr() {
  AX_SNS_ATTR_T a{};
  a.nWidth = kW;
  a.nHeight = kH;
  a.nFrameRate = 30;
  a.eSnsMode = AX_SNS_LINEAR_MODE;
  a.eRawType = AX_RT_RAW10;
  a.eBayerPattern = AX_BP_RGGB;
  return a;
}

AX_DEV_ATTR_T DevAttr() {
  AX_DEV_ATTR_T a{};
  a.eSnsMode = AX_SNS_LINEAR_MODE;
  a.ePixelFmt = AX_FORMAT_BAYER_RAW_10BPP;
  a.tDevImgRgn = {0, 0, kW, kH};
  return a;
}

AX_PIPE_ATTR_T PipeAttr() {
  AX_PIPE_ATTR_T a{};
  a.nWidth = kW;
  a.nHeight = kH;
  a.nWidthStride = kW;
  a.ePixelFmt = AX_FORMAT_BAYER_RAW_10BPP;
  a.eSnsMode = AX_SNS_LINEAR_MODE;
  return a;
}

AX_VIN_CHN_ATTR_T ChnAttr(AX_U32 w1 = kW, AX_U32 h1 = kH) {
  AX_VIN_CHN_ATTR_T a{};
  for (auto& c : a.tChn) c = AX_VIN_CHN_PARAM_T{AX_FALSE, kW, kH, kW, AX_FORMAT_YUV420_SEMIPLANAR, 0, 0};
  a.tChn[1] = AX_VIN_CHN_PARAM_T{AX_TRUE, w1, h1, w1, AX_FORMAT_YUV420_SEMIPLANAR, 0, 0};
  return a;
}

AX_MIPI_RX_ATTR_T MipiAttr() {
  AX_MIPI_RX_ATTR_T a{};
  a.eLaneNum = AX_MIPI_LANE_4;
  const AX_S8 map[AX_MIPI_LANE_MAP_NUM] = {0, 1, 3, 4, 2, 0};
  std::memcpy(a.nLaneMap, map, sizeof map);
  return a;
}

class Capture : public ::testing::Test {
 protected:
  void SetUp() override {
    AX_TEST_Reset();
    FlatSensor::luma = 128;
    FlatSensor::fps = 50;
    ASSERT_EQ(AX_SYS_Init(), 0);
    AX_POOL_FLOORPLAN_T plan{};
    plan.CommPool[0].BlkSize = kW * kH * 3 / 2;
    plan.CommPool[0].BlkCnt = 12;
    plan.CommPool[1].BlkSize = AX_VIN_GetImgBufferSize(kH, kW, AX_FORMAT_BAYER_RAW_16BPP, AX_FALSE);
    plan.CommPool[1].BlkCnt = 2;
    ASSERT_EQ(AX_POOL_SetConfig(&plan), 0);
    ASSERT_EQ(AX_POOL_Init(), 0);
    ASSERT_EQ(AX_VIN_Init(), 0);
    ASSERT_EQ(AX_MIPI_RX_Init(), 0);
    ASSERT_EQ(AX_IVPS_Init(), 0);
  }
  void TearDown() override {
    AX_TEST_Reset();
    EXPECT_EQ(AX_TEST_BlocksInUse(), 0u);
  }

  // Pipe p (device p, MIPI p, clock 0) with the flat sensor, through stream on.
  static void BringUp(AX_U8 p, const AX_VIN_CHN_ATTR_T& chn = ChnAttr()) {
    const AX_SNS_ATTR_T sns = SnsAttr();
    const AX_DEV_ATTR_T dev = DevAttr();
    const AX_PIPE_ATTR_T pipe = PipeAttr();
    const AX_MIPI_RX_ATTR_T mipi = MipiAttr();
    const AX_VIN_DEV_BIND_PIPE_T bind{1, {p}};
    ASSERT_EQ(AX_VIN_Create(p), 0);
    ASSERT_EQ(AX_VIN_SetRunMode(p, AX_VIN_RUN_MODE_NORMAL), 0);
    ASSERT_EQ(AX_VIN_RegisterSensor(p, FlatSensor::Table()), 0);
    ASSERT_EQ(AX_VIN_SetSnsAttr(p, &sns), 0);
    ASSERT_EQ(AX_VIN_OpenSnsClk(p, 0, AX_SNS_CLK_27M), 0);
    ASSERT_EQ(AX_MIPI_RX_Reset(p), 0);
    ASSERT_EQ(AX_MIPI_RX_SetAttr(p, &mipi), 0);
    ASSERT_EQ(AX_VIN_SetDevAttr(p, &dev), 0);
    ASSERT_EQ(AX_VIN_SetPipeAttr(p, &pipe), 0);
    ASSERT_EQ(AX_VIN_SetChnAttr(p, &chn), 0);
    ASSERT_EQ(AX_VIN_SetDevBindPipe(p, &bind), 0);
    ASSERT_EQ(AX_ISP_Open(p), 0);
    ASSERT_EQ(AX_ISP_ALG_AeRegisterSensor(p, FlatSensor::Table()), 0);
    ASSERT_EQ(AX_ISP_RegisterAeLibCallback(p, &kAe), 0);
    ASSERT_EQ(AX_ISP_RegisterAwbLibCallback(p, &kAwb), 0);
    ASSERT_EQ(AX_VIN_Start(p), 0);
    ASSERT_EQ(AX_VIN_EnableDev(p), 0);
    ASSERT_EQ(AX_VIN_StreamOn(p), 0);
  }

  // The way back, in reverse order.
  static void TakeDown(AX_U8 p) {
    EXPECT_EQ(AX_VIN_StreamOff(p), 0);
    EXPECT_EQ(AX_VIN_DisableDev(p), 0);
    EXPECT_EQ(AX_VIN_Stop(p), 0);
    EXPECT_EQ(AX_ISP_UnRegisterAwbLibCallback(p), 0);
    EXPECT_EQ(AX_ISP_ALG_AeUnRegisterSensor(p), 0);
    EXPECT_EQ(AX_ISP_UnRegisterAeLibCallback(p), 0);
    EXPECT_EQ(AX_ISP_Close(p), 0);
    EXPECT_EQ(AX_VIN_CloseSnsClk(0), 0);
    EXPECT_EQ(AX_VIN_UnRegisterSensor(p), 0);
    EXPECT_EQ(AX_VIN_Destory(p), 0);
  }

  // A dummy pipe (no sensor) of kW x kH, started, with its ISP open: frames come from
  // AX_VIN_SendYuvFrame.
  static void DummyPipe(AX_U8 p) {
    const AX_DEV_ATTR_T dev = DevAttr();
    const AX_PIPE_ATTR_T pipe = PipeAttr();
    const AX_VIN_CHN_ATTR_T chn = ChnAttr();
    const AX_VIN_DEV_BIND_PIPE_T bind{1, {p}};
    ASSERT_EQ(AX_VIN_Create(p), 0);
    ASSERT_EQ(AX_VIN_SetRunMode(p, AX_VIN_RUN_MODE_DUMMY), 0);
    ASSERT_EQ(AX_VIN_SetDevAttr(p, &dev), 0);
    ASSERT_EQ(AX_VIN_SetPipeAttr(p, &pipe), 0);
    ASSERT_EQ(AX_VIN_SetChnAttr(p, &chn), 0);
    ASSERT_EQ(AX_VIN_SetDevBindPipe(p, &bind), 0);
    ASSERT_EQ(AX_ISP_Open(p), 0);
    ASSERT_EQ(AX_VIN_Start(p), 0);
  }

  // Sends a grey picture to the pipe, its luma from `luma` (kW x kH).
  static void Send(AX_U8 p, const cv::Mat& luma) {
    std::vector<uint8_t> nv12(kW * kH * 3 / 2, 128);
    for (int y = 0; y < kH; ++y) std::memcpy(&nv12[y * kW], luma.ptr(y), kW);
    AX_IMG_INFO_T img{};
    AX_VIDEO_FRAME_T& f = img.tFrameInfo.stVFrame;
    f.u32Width = kW;
    f.u32Height = kH;
    f.enImgFormat = AX_FORMAT_YUV420_SEMIPLANAR;
    f.u32PicStride[0] = kW;
    AX_U64 phys = 0;
    void* virt = nullptr;
    ASSERT_EQ(AX_SYS_MemAlloc(&phys, &virt, nv12.size(), 0, nullptr), 0);
    std::memcpy(virt, nv12.data(), nv12.size());
    f.u64PhyAddr[0] = phys;
    f.u64VirAddr[0] = reinterpret_cast<uintptr_t>(virt);
    f.u32FrameSize = nv12.size();
    EXPECT_EQ(AX_VIN_SendYuvFrame(p, &img, -1), 0);
    EXPECT_EQ(AX_SYS_MemFree(phys, virt), 0);
  }

  static const uint8_t* Pixels(const AX_IMG_INFO_T& img) {
    return reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(img.tFrameInfo.stVFrame.u64VirAddr[0]));
  }
};

TEST_F(Capture, CallsOutOfOrderAreRefused) {
  const AX_SNS_ATTR_T sns = SnsAttr();
  const AX_PIPE_ATTR_T pipe = PipeAttr();
  const AX_VIN_CHN_ATTR_T chn = ChnAttr();
  ASSERT_EQ(AX_VIN_Create(0), 0);
  EXPECT_EQ(AX_VIN_Create(0), AX_DEF_ERR(AX_ID_VIN, AX_ERR_EXIST));
  EXPECT_EQ(AX_VIN_SetSnsAttr(0, &sns), kNotPerm);  // no sensor yet
  EXPECT_EQ(AX_VIN_SetChnAttr(0, &chn), kNotPerm);  // before the pipe attribute
  EXPECT_EQ(AX_VIN_Start(0), kNotPerm);
  EXPECT_EQ(AX_VIN_StreamOn(0), kNotPerm);
  EXPECT_EQ(AX_VIN_Stop(0), kNotPerm);
  ASSERT_EQ(AX_VIN_SetPipeAttr(0, &pipe), 0);
  ASSERT_EQ(AX_VIN_SetChnAttr(0, &chn), 0);
  ASSERT_EQ(AX_VIN_RegisterSensor(0, FlatSensor::Table()), 0);
  EXPECT_EQ(AX_VIN_RegisterSensor(0, FlatSensor::Table()), AX_DEF_ERR(AX_ID_VIN, AX_ERR_EXIST));
  EXPECT_EQ(AX_VIN_Destory(0), kNotPerm);  // sensor still registered
  EXPECT_EQ(AX_VIN_UnRegisterSensor(0), 0);
  EXPECT_EQ(AX_VIN_Destory(0), 0);

  // A complete pipe: each undo step before its time is refused.
  BringUp(1);
  EXPECT_EQ(AX_VIN_Stop(1), kNotPerm);        // still streaming
  EXPECT_EQ(AX_VIN_DisableDev(1), kNotPerm);  // still streaming
  EXPECT_EQ(AX_VIN_Destory(1), kNotPerm);
  EXPECT_EQ(AX_VIN_UnRegisterSensor(1), kNotPerm);
  EXPECT_EQ(AX_ISP_Close(1), AX_DEF_ERR(AX_ID_ISP, AX_ERR_NOT_PERM));
  const AX_PIPE_ATTR_T other = PipeAttr();
  EXPECT_EQ(AX_VIN_SetPipeAttr(1, &other), kNotPerm);
  ASSERT_EQ(AX_VIN_StreamOff(1), 0);
  EXPECT_EQ(AX_VIN_Stop(1), kNotPerm);  // device still enabled
  ASSERT_EQ(AX_VIN_StreamOn(1), 0);
  TakeDown(1);
  EXPECT_EQ(FlatSensor::streamingCalls.load() % 2, 0);
}

TEST_F(Capture, AStartNeedsTheIspAndAnEnableNeedsTheMipiReceiverAndTheClock) {
  const AX_SNS_ATTR_T sns = SnsAttr();
  const AX_DEV_ATTR_T dev = DevAttr();
  const AX_PIPE_ATTR_T pipe = PipeAttr();
  const AX_VIN_CHN_ATTR_T chn = ChnAttr();
  const AX_VIN_DEV_BIND_PIPE_T bind{1, {0}};
  ASSERT_EQ(AX_VIN_Create(0), 0);
  ASSERT_EQ(AX_VIN_RegisterSensor(0, FlatSensor::Table()), 0);
  ASSERT_EQ(AX_VIN_SetSnsAttr(0, &sns), 0);
  ASSERT_EQ(AX_VIN_SetDevAttr(0, &dev), 0);
  ASSERT_EQ(AX_VIN_SetPipeAttr(0, &pipe), 0);
  ASSERT_EQ(AX_VIN_SetChnAttr(0, &chn), 0);
  ASSERT_EQ(AX_VIN_SetDevBindPipe(0, &bind), 0);
  EXPECT_EQ(AX_VIN_Start(0), kNotPerm);
  ASSERT_EQ(AX_ISP_Open(0), 0);
  ASSERT_EQ(AX_VIN_Start(0), 0);
  EXPECT_EQ(AX_VIN_EnableDev(0), kNotPerm);  // no MIPI attribute, no clock
  const AX_MIPI_RX_ATTR_T mipi = MipiAttr();
  ASSERT_EQ(AX_MIPI_RX_SetAttr(0, &mipi), 0);
  EXPECT_EQ(AX_VIN_EnableDev(0), kNotPerm);  // no clock
  ASSERT_EQ(AX_VIN_OpenSnsClk(0, 0, AX_SNS_CLK_27M), 0);
  EXPECT_EQ(AX_VIN_EnableDev(0), 0);
  EXPECT_EQ(AX_VIN_CloseSnsClk(0), 0);
  EXPECT_EQ(AX_VIN_CloseSnsClk(0), kNotPerm);  // counted: one open, one close

  AX_MIPI_RX_ATTR_T twice = mipi;
  twice.nLaneMap[1] = 0;  // two data lanes on one physical lane
  EXPECT_EQ(AX_MIPI_RX_SetAttr(1, &twice), AX_DEF_ERR(AX_ID_MIPI, AX_ERR_ILLEGAL_PARAM));
}

// Under an emulator the stand-in's pace slows the pictures and the scene's time as much.
TEST_F(Capture, AStreamingPipeDeliversTheSensorsPicturesAtItsFrameRateSlowedByTheStandInPace) {
  FlatSensor::luma = 77;
  FlatSensor::fps = 20;
  const int pace = common::GetSettings().standInPace;
  // From before the bring-up: the sensor runs from there, and pictures it made while this
  // thread waited for a core are queued for the takes below.
  const auto start = std::chrono::steady_clock::now();
  BringUp(0);
  // 30 pictures, however long a loaded machine takes to make them; no faster than the sensor's
  // rate over the pace (29 intervals of 50 ms after the first, loosely).
  constexpr int kFrames = 30;
  int frames = 0;
  uint64_t lastSeq = 0;
  while (frames < kFrames) {
    AX_IMG_INFO_T img{};
    ASSERT_EQ(AX_VIN_GetYuvFrame(0, 1, &img, kWaitMs), 0);
    const AX_VIDEO_FRAME_T& f = img.tFrameInfo.stVFrame;
    EXPECT_EQ(f.u32Width, AX_U32{kW});
    EXPECT_EQ(f.enImgFormat, AX_FORMAT_YUV420_SEMIPLANAR);
    EXPECT_EQ(img.tFrameInfo.enModId, AX_ID_VIN);
    EXPECT_EQ(Pixels(img)[kW * 10 + 5], 77);
    EXPECT_EQ(Pixels(img)[kW * kH + 1], 200);  // V of the first pair
    if (frames > 0) {
      EXPECT_GT(f.u64SeqNum, lastSeq);
    }
    lastSeq = f.u64SeqNum;
    ++frames;
    EXPECT_EQ(AX_VIN_ReleaseYuvFrame(0, 1, &img), 0);
    EXPECT_NE(AX_VIN_ReleaseYuvFrame(0, 1, &img), 0);  // once only
  }
  // The scene's clock: at least the 29 intervals, at most the time since the start over the pace.
  const auto sceneTime = std::chrono::microseconds(FlatSensor::lastTimeUs.load());
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_GE(elapsed, 1s * pace);
  EXPECT_GE(sceneTime, 29 * 50ms - 5ms);
  EXPECT_LE(sceneTime, elapsed / pace);
  TakeDown(0);
}

TEST_F(Capture, FramesReachTheBoundChannelsAndNightModeIsGrey) {
  BringUp(0);
  AX_IVPS_GRP_ATTR_T ga{};
  ASSERT_EQ(AX_IVPS_CreateGrp(0, &ga), 0);
  AX_IVPS_PIPELINE_ATTR_T pa{};
  pa.tFbInfo.PoolId = AX_INVALID_POOLID;
  pa.nOutChnNum = 1;
  pa.nOutFifoDepth[0] = 2;
  ASSERT_EQ(AX_IVPS_SetPipelineAttr(0, &pa), 0);
  ASSERT_EQ(AX_IVPS_StartGrp(0), 0);
  ASSERT_EQ(AX_IVPS_EnableChn(0, 0), 0);
  const AX_MOD_INFO_T src{AX_ID_VIN, 0, 1}, dst{AX_ID_IVPS, 0, 0};
  ASSERT_EQ(AX_SYS_Link(&src, &dst), 0);

  AX_VIDEO_FRAME_T out{};
  ASSERT_EQ(AX_IVPS_GetChnFrame(0, 0, &out, kWaitMs), 0);
  const uint8_t* p = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(out.u64VirAddr[0]));
  EXPECT_EQ(p[kW * kH], 90);  // U as the sensor painted it
  ASSERT_EQ(AX_IVPS_ReleaseChnFrame(0, 0, &out), 0);

  ASSERT_EQ(AX_VIN_SetChnDayNightMode(0, 1, AX_VIN_CHN_NIGHT_MODE), 0);
  AX_IMG_INFO_T img{};
  for (int i = 0; i < 3; ++i) {  // past frames made before the switch
    ASSERT_EQ(AX_VIN_GetYuvFrame(0, 1, &img, kWaitMs), 0);
    ASSERT_EQ(AX_VIN_ReleaseYuvFrame(0, 1, &img), 0);
  }
  ASSERT_EQ(AX_VIN_GetYuvFrame(0, 1, &img, kWaitMs), 0);
  const cv::Mat uv(kH / 2, kW, CV_8UC1, const_cast<uint8_t*>(Pixels(img)) + kW * kH, kW);
  double lo = 0, hi = 0;
  cv::minMaxLoc(uv, &lo, &hi);
  EXPECT_EQ(lo, 128);
  EXPECT_EQ(hi, 128);
  ASSERT_EQ(AX_VIN_ReleaseYuvFrame(0, 1, &img), 0);
  TakeDown(0);
}

TEST_F(Capture, StreamOffEndsAWaitingGetAndTheIspRunWaitsAboutAFrame) {
  BringUp(0);
  std::atomic<AX_S32> got{0};
  std::atomic<int> taken{0};
  std::thread waiter([&] {
    AX_IMG_INFO_T img{};
    // Channel 0 is not enabled: use channel 1 and keep taking until the end.
    for (;;) {
      const AX_S32 s = AX_VIN_GetYuvFrame(0, 1, &img, -1);
      if (s != 0) {
        got = s;
        return;
      }
      AX_VIN_ReleaseYuvFrame(0, 1, &img);
      ++taken;
    }
  });
  // A picture taken has reached the ISP too: the first run below has one to run on.
  EXPECT_TRUE(testkit::WaitFor([&] { return taken > 0; }, kWait));

  // AE after a few runs: lux from the mean luma 128 (40 x 112 x 112).
  for (int i = 0; i < 5; ++i) EXPECT_EQ(AX_ISP_Run(0), 0);
  AX_ISP_IQ_AE_STATUS_T st{};
  ASSERT_EQ(AX_ISP_IQ_GetAeStatus(0, &st), 0);
  EXPECT_NEAR(st.tAlgStatus.nLux, 501760, 2000);
  EXPECT_EQ(st.tAlgStatus.nIntTime, 10000u);

  ASSERT_EQ(AX_VIN_StreamOff(0), 0);
  waiter.join();
  EXPECT_EQ(got.load(), kFlowEnd);
  // Without pictures a run still returns (after about one frame period).
  EXPECT_EQ(AX_ISP_Run(0), 0);
  // A close ends a waiting run.
  ASSERT_EQ(AX_VIN_DisableDev(0), 0);
  ASSERT_EQ(AX_VIN_Stop(0), 0);
  ASSERT_EQ(AX_ISP_UnRegisterAwbLibCallback(0), 0);
  ASSERT_EQ(AX_ISP_UnRegisterAeLibCallback(0), 0);
  ASSERT_EQ(AX_ISP_Close(0), 0);
  EXPECT_EQ(AX_ISP_Run(0), AX_DEF_ERR(AX_ID_ISP, AX_ERR_NOT_PERM));
}

TEST_F(Capture, AfStatisticsFallOnABlurredPictureAndHoldAtMost180Zones) {
  DummyPipe(0);
  AF_STAT_PARAM_T p{};
  p.AfEnable = 1;
  p.AfRoi = AF_ROI_T{0, 0, 18, 10, 16, 20};  // 19 x 11 zones of 16 x 20: more than a block holds
  ASSERT_EQ(AX_ISP_IQ_SetAfStatParam(0, &p), 0);
  AX_ISP_AF_STATS_T stats{};
  ASSERT_EQ(AX_ISP_IQ_GetAFStatistics(0, &stats), 0);
  EXPECT_EQ(stats.tAfStats[0].nValid, 0);  // no picture yet

  cv::Mat sharp(kH, kW, CV_8UC1);
  cv::randu(sharp, 0, 256);
  cv::GaussianBlur(sharp, sharp, {0, 0}, 0.7);
  cv::Mat blurred;
  cv::GaussianBlur(sharp, blurred, {0, 0}, 4);
  auto total = [&](const cv::Mat& picture, int* zonesMeasured) {
    Send(0, picture);
    AX_ISP_AF_STATS_T s{};
    EXPECT_EQ(AX_ISP_IQ_GetAFStatistics(0, &s), 0);
    const AX_ISP_AF_STATS_BLOCK_T& b = s.tAfStats[0];
    EXPECT_EQ(b.nValid, 1);
    EXPECT_EQ(b.nZoneRowSize, 19);
    EXPECT_EQ(b.nZoneColSize, 11);
    uint64_t sum = 0;
    *zonesMeasured = 0;
    for (int i = 0; i < AX_ISP_AF_ROI_NUM_MAX; ++i) {
      sum += b.tAfRoiV[i].nSharpness + b.tAfRoiH1[i].nSharpness + b.tAfRoiH2[i].nSharpness;
      if (b.tAfRoiH1[i].nPixCount > 0) ++*zonesMeasured;
    }
    return sum;
  };
  int zones = 0;
  const uint64_t sharpSum = total(sharp, &zones);
  EXPECT_EQ(zones, 180);  // 19 x 11 = 209 asked, 180 held
  const uint64_t blurredSum = total(blurred, &zones);
  EXPECT_GT(sharpSum, 0u);
  EXPECT_LT(blurredSum * 4, sharpSum);

  // The reference filters of a list: still sharper beats blurred.
  AF_IIR_REF_LIST_T list{};
  list.ViirRefNum = list.H1IirRefNum = list.H2IirRefNum = 1;
  const AF_IIR_REF_T row0{104858, 314573, {2147, 4295, 2147, 12251, -4459, 13117, -26234, 13117, 25575, -10508}};
  list.VIirRefList[0] = list.H1IirRefList[0] = list.H2IirRefList[0] = row0;
  ASSERT_EQ(AX_ISP_IQ_SetAFIirRefList(0, &list), 0);
  EXPECT_GT(total(sharp, &zones), 2 * total(blurred, &zones));
}

TEST_F(Capture, AfParametersOutOfRangeAreRefused) {
  DummyPipe(0);
  AF_STAT_PARAM_T p{};
  p.AfEnable = 1;
  p.AfRoi = AF_ROI_T{0, 0, 3, 3, 4, 16};  // zones 4 wide: too narrow
  EXPECT_EQ(AX_ISP_IQ_SetAfStatParam(0, &p), AX_DEF_ERR(AX_ID_ISP, AX_ERR_ILLEGAL_PARAM));
  p.AfRoi = AF_ROI_T{1, 0, 3, 3, 16, 16};  // odd offset
  EXPECT_EQ(AX_ISP_IQ_SetAfStatParam(0, &p), AX_DEF_ERR(AX_ID_ISP, AX_ERR_ILLEGAL_PARAM));
  EXPECT_EQ(AX_ISP_IQ_SetAfStatParam(7, &p), AX_DEF_ERR(AX_ID_ISP, AX_ERR_NOT_PERM));  // not open
}

TEST_F(Capture, SentFramesAreScaledToEachChannelAndRawFramesAreMosaics) {
  const AX_DEV_ATTR_T dev = DevAttr();
  const AX_PIPE_ATTR_T pipe = PipeAttr();
  AX_VIN_CHN_ATTR_T chn = ChnAttr();
  chn.tChn[2] = AX_VIN_CHN_PARAM_T{AX_TRUE, 160, 120, 192, AX_FORMAT_YUV420_SEMIPLANAR_VU, 2, 0};
  const AX_VIN_DEV_BIND_PIPE_T bind{1, {0}};
  ASSERT_EQ(AX_VIN_Create(0), 0);
  ASSERT_EQ(AX_VIN_SetRunMode(0, AX_VIN_RUN_MODE_DUMMY), 0);
  ASSERT_EQ(AX_VIN_SetDevAttr(0, &dev), 0);
  ASSERT_EQ(AX_VIN_SetPipeAttr(0, &pipe), 0);
  ASSERT_EQ(AX_VIN_SetChnAttr(0, &chn), 0);
  ASSERT_EQ(AX_VIN_SetDevBindPipe(0, &bind), 0);
  ASSERT_EQ(AX_VIN_Start(0), 0);
  EXPECT_EQ(AX_VIN_StreamOn(0), kNotPerm);  // a dummy pipe has no stream

  std::atomic<bool> rawDone{false};
  AX_IMG_INFO_T raw{};
  AX_S32 rawStatus = -1;
  std::thread rawTaker([&] {
    rawStatus = AX_VIN_GetRawFrame(0, 0, 0, &raw, kWaitMs);
    rawDone = true;
  });
  // A raw frame is made of a picture sent after the call began: keep sending until it is taken.
  cv::Mat luma(kH, kW, CV_8UC1, cv::Scalar(100));
  EXPECT_TRUE(testkit::WaitFor(
      [&] {
        Send(0, luma);
        return rawDone.load();
      },
      kWait, 10ms));
  rawTaker.join();
  AX_IMG_INFO_T small{};
  ASSERT_EQ(AX_VIN_GetYuvFrame(0, 2, &small, kWaitMs), 0);
  EXPECT_EQ(small.tFrameInfo.stVFrame.u32Width, 160u);
  EXPECT_EQ(small.tFrameInfo.stVFrame.u32PicStride[0], 192u);
  EXPECT_EQ(small.tFrameInfo.stVFrame.enImgFormat, AX_FORMAT_YUV420_SEMIPLANAR_VU);
  EXPECT_EQ(Pixels(small)[192 * 60 + 80], 100);
  EXPECT_EQ(AX_VIN_ReleaseYuvFrame(0, 2, &small), 0);

  ASSERT_EQ(rawStatus, 0);
  const AX_VIDEO_FRAME_T& r = raw.tFrameInfo.stVFrame;
  EXPECT_EQ(r.enImgFormat, AX_FORMAT_BAYER_RAW_16BPP);
  EXPECT_EQ(r.u32Width, AX_U32{kW});
  const auto* px = reinterpret_cast<const uint16_t*>(static_cast<uintptr_t>(r.u64VirAddr[0]));
  EXPECT_NEAR(px[kW * 20 + 20], 98 << 2, 12);  // dark grey in the pipe's 10 bits
  EXPECT_EQ(AX_VIN_ReleaseRawFrame(0, 0, 0, &raw), 0);
  // Sensor frames need the device's dump.
  EXPECT_EQ(AX_VIN_GetSnsFrame(0, 0, &raw, 10), kNotPerm);
}

}  // namespace
