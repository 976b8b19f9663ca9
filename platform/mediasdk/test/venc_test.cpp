// The encoder through its C interface: access units and their NAL unit tables, GOP and IDR
// requests, frame-rate thinning, FIFO depths, refused changes, packets given back once, and
// waiting calls ended by destroy. Small pictures: these run under the sanitizers too.
#include <gtest/gtest.h>

#include <turbojpeg.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "ax_sys_api.h"
#include "ax_test.h"
#include "ax_venc_api.h"
#include "testing/pictures.h"
#include "testing/sdk_test.h"
#include "testing/wait.h"

namespace {

constexpr int kW = 160, kH = 96;

struct Case {
  AX_PAYLOAD_TYPE_E type;
  AX_VENC_RC_MODE_E mode;
  std::vector<AX_U32> idrUnits;  // NAL unit types an IDR access unit begins with
  AX_U32 idrSlice;
};

class Venc : public testkit::SdkTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(SdkTest::SetUp());
    ASSERT_NO_FATAL_FAILURE(InitEncoder());
    pool_ = testkit::pictures::Pool(kW * kH * 3 / 2, 16);
    ASSERT_NE(pool_, AX_INVALID_POOLID);
  }

  static AX_VENC_CHN_ATTR_T Attr(AX_PAYLOAD_TYPE_E type, AX_VENC_RC_MODE_E mode, int gop, int src, int dst) {
    AX_VENC_CHN_ATTR_T a{};
    a.stVencAttr.enType = type;
    a.stVencAttr.u32MaxPicWidth = 640;
    a.stVencAttr.u32MaxPicHeight = 480;
    a.stVencAttr.u32BufSize = 640 * 480 * 3 / 2;
    a.stVencAttr.enProfile = type == PT_H264 ? AX_VENC_H264_HIGH_PROFILE : AX_VENC_H265_MAIN_PROFILE;
    a.stVencAttr.u32PicWidthSrc = kW;
    a.stVencAttr.u32PicHeightSrc = kH;
    a.stVencAttr.u32CropWidth = kW;
    a.stVencAttr.u32CropHeight = kH;
    a.stVencAttr.u8InFifoDepth = 1;
    a.stVencAttr.u8OutFifoDepth = 1;
    a.stRcAttr.enRcMode = mode;
    a.stRcAttr.s32FirstFrameStartQp = -1;
    if (mode == AX_VENC_RC_MODE_MJPEGCBR) {
      a.stRcAttr.uBlock.stMjpeg = {1, static_cast<AX_U32>(src), static_cast<AX_U32>(dst), 2000, 51, 22};
    } else {
      a.stRcAttr.uBlock.stCbr = {static_cast<AX_U32>(gop),
                                 0,
                                 static_cast<AX_U32>(src),
                                 static_cast<AX_U32>(dst),
                                 500,
                                 51,
                                 10,
                                 51,
                                 10,
                                 0,
                                 0,
                                 -2};
    }
    return a;
  }

  void Create(VENC_CHN chn, const AX_VENC_CHN_ATTR_T& a) {
    ASSERT_EQ(AX_VENC_CreateChn(chn, &a), 0);
    const AX_VENC_RECV_PIC_PARAM_T recv{-1};
    ASSERT_EQ(AX_VENC_StartRecvFrame(chn, &recv), 0);
  }

  AX_S32 Send(VENC_CHN chn, int t, AX_S32 timeoutMs = -1) {
    AX_VIDEO_FRAME_INFO_T info{};
    info.stVFrame = testkit::pictures::Frame(pool_, kW, kH, t);
    EXPECT_NE(info.stVFrame.u32BlkId[0], AX_INVALID_BLOCKID);
    const AX_S32 s = AX_VENC_SendFrame(chn, &info, timeoutMs);
    AX_POOL_ReleaseBlock(info.stVFrame.u32BlkId[0]);  // the channel keeps its own reference
    return s;
  }

  // The next packet's bytes and record; the stream is given back.
  static std::vector<uint8_t> Get(VENC_CHN chn, AX_VENC_PACK_T* pack) {
    AX_VENC_STREAM_T st{};
    EXPECT_EQ(AX_VENC_GetStream(chn, &st, 10000), 0);
    *pack = st.stPack;
    std::vector<uint8_t> bytes(st.stPack.pu8Addr, st.stPack.pu8Addr + st.stPack.u32Len);
    EXPECT_EQ(AX_VENC_ReleaseStream(chn, &st), 0);
    return bytes;
  }

  AX_POOL pool_ = 0;
};

class VencVideo : public Venc, public ::testing::WithParamInterface<Case> {};

TEST_P(VencVideo, EachPictureGivesOneAccessUnitWithKeysEveryGopAndOnRequest) {
  const Case c = GetParam();
  Create(0, Attr(c.type, c.mode, 4, 30, 30));
  std::vector<int> keys;
  for (int t = 0; t < 11; ++t) {
    if (t == 6) {
      ASSERT_EQ(AX_VENC_RequestIDR(0, AX_TRUE), 0);
    }
    ASSERT_EQ(Send(0, t), 0);
    AX_VENC_PACK_T pack;
    const std::vector<uint8_t> bytes = Get(0, &pack);
    ASSERT_GT(bytes.size(), 4u);
    EXPECT_EQ(pack.enType, c.type);
    EXPECT_EQ(pack.u64SeqNum, static_cast<AX_U64>(t));
    EXPECT_EQ(pack.u64PTS, static_cast<AX_U64>(t) * 33333);
    ASSERT_GE(pack.u32NaluNum, 1u);
    ASSERT_LE(pack.u32NaluNum, static_cast<AX_U32>(AX_VENC_MAX_NALU_NUM));
    // The table tiles the packet from its first byte.
    AX_U32 at = 0;
    for (AX_U32 i = 0; i < pack.u32NaluNum; ++i) {
      EXPECT_EQ(pack.stNaluInfo[i].u32NaluOffset, at);
      at += pack.stNaluInfo[i].u32NaluLength;
    }
    EXPECT_EQ(at, pack.u32Len);
    if (pack.enCodingType == AX_VENC_INTRA_FRAME) {
      keys.push_back(t);
      std::vector<AX_U32> leading;
      for (AX_U32 i = 0; i < pack.u32NaluNum; ++i) {
        if (pack.stNaluInfo[i].unNaluType == c.idrSlice) break;
        leading.push_back(pack.stNaluInfo[i].unNaluType);
      }
      for (AX_U32 type : c.idrUnits) {
        EXPECT_NE(std::find(leading.begin(), leading.end(), type), leading.end()) << "unit " << type << " at " << t;
      }
    }
  }
  EXPECT_EQ(keys, (std::vector<int>{0, 4, 6, 10}));
}

INSTANTIATE_TEST_SUITE_P(Codecs, VencVideo,
                         ::testing::Values(Case{PT_H264, AX_VENC_RC_MODE_H264CBR, {7, 8}, 5},
                                           Case{PT_H265, AX_VENC_RC_MODE_H265CBR, {32, 33, 34}, 19}),
                         [](const auto& info) { return info.param.type == PT_H264 ? "H264" : "H265"; });

TEST_F(Venc, PicturesAreThinnedFromTheSourceToTheDestinationRate) {
  AX_VENC_CHN_ATTR_T a = Attr(PT_H264, AX_VENC_RC_MODE_H264CBR, 60, 30, 10);
  a.stVencAttr.u8OutFifoDepth = 4;
  Create(0, a);
  for (int t = 0; t < 9; ++t) ASSERT_EQ(Send(0, t), 0);
  // Once the channel has let go of every picture, each packet it makes is in the output FIFO.
  ASSERT_TRUE(testkit::WaitFor([] { return AX_TEST_BlocksInUse() == 0; }, std::chrono::seconds(60)));
  int packets = 0;
  AX_VENC_STREAM_T st{};
  while (AX_VENC_GetStream(0, &st, 0) == 0) {
    ++packets;
    EXPECT_EQ(AX_VENC_ReleaseStream(0, &st), 0);
  }
  EXPECT_EQ(packets, 3);
}

TEST_F(Venc, FullFifosHoldTheSenderBack) {
  Create(0, Attr(PT_H264, AX_VENC_RC_MODE_H264CBR, 60, 30, 30));
  // One packet waits in the output FIFO, one picture in the worker, one in the input FIFO: three
  // are taken (each once the worker has made room, however long that takes), a fourth is not.
  for (int t = 0; t < 3; ++t) ASSERT_EQ(Send(0, t, 60000), 0) << t;
  EXPECT_EQ(Send(0, 99, 0), static_cast<AX_S32>(AX_DEF_ERR(AX_ID_VENC, AX_ERR_BUF_FULL)));
  EXPECT_EQ(Send(0, 99, 200), static_cast<AX_S32>(AX_DEF_ERR(AX_ID_VENC, AX_ERR_TIMED_OUT)));
  AX_VENC_PACK_T pack;
  Get(0, &pack);
  EXPECT_EQ(Send(0, 100, 60000), 0);
}

TEST_F(Venc, RefusedChangesLeaveTheChannelAsItWas) {
  Create(0, Attr(PT_H264, AX_VENC_RC_MODE_H264CBR, 60, 30, 30));
  AX_VENC_CHN_ATTR_T a{};
  ASSERT_EQ(AX_VENC_GetChnAttr(0, &a), 0);
  a.stVencAttr.u32PicWidthSrc = a.stVencAttr.u32CropWidth = 1280;  // beyond the largest size
  EXPECT_EQ(AX_VENC_SetChnAttr(0, &a), static_cast<AX_S32>(AX_DEF_ERR(AX_ID_VENC, AX_ERR_ILLEGAL_PARAM)));
  AX_VENC_RC_PARAM_T rc{};
  ASSERT_EQ(AX_VENC_GetRcParam(0, &rc), 0);
  rc.enRcMode = AX_VENC_RC_MODE_H265CBR;  // not an H.264 mode
  EXPECT_EQ(AX_VENC_SetRcParam(0, &rc), static_cast<AX_S32>(AX_DEF_ERR(AX_ID_VENC, AX_ERR_ILLEGAL_PARAM)));
  // No bit rate, a negative one, no frame rate: refused, by the rate parameters and by a new attribute.
  for (auto spoil : {+[](AX_VENC_RC_BLOCK_U& b) { b.stCbr.u32BitRate = 0; },
                     +[](AX_VENC_RC_BLOCK_U& b) { b.stCbr.u32BitRate = static_cast<AX_U32>(-5); },
                     +[](AX_VENC_RC_BLOCK_U& b) { b.stCbr.fr32DstFrameRate = 0; }}) {
    ASSERT_EQ(AX_VENC_GetRcParam(0, &rc), 0);
    spoil(rc.uBlock);
    EXPECT_EQ(AX_VENC_SetRcParam(0, &rc), static_cast<AX_S32>(AX_DEF_ERR(AX_ID_VENC, AX_ERR_ILLEGAL_PARAM)));
    ASSERT_EQ(AX_VENC_GetChnAttr(0, &a), 0);
    spoil(a.stRcAttr.uBlock);
    EXPECT_EQ(AX_VENC_SetChnAttr(0, &a), static_cast<AX_S32>(AX_DEF_ERR(AX_ID_VENC, AX_ERR_ILLEGAL_PARAM)));
  }
  ASSERT_EQ(AX_VENC_GetChnAttr(0, &a), 0);
  EXPECT_EQ(a.stVencAttr.u32PicWidthSrc, static_cast<AX_U32>(kW));
  EXPECT_EQ(a.stRcAttr.enRcMode, AX_VENC_RC_MODE_H264CBR);
  EXPECT_EQ(a.stRcAttr.uBlock.stCbr.u32BitRate, 500u);
  EXPECT_EQ(a.stRcAttr.uBlock.stCbr.fr32DstFrameRate, 30u);
  // A picture of another size than the channel's is refused.
  AX_VIDEO_FRAME_INFO_T info{};
  info.stVFrame = testkit::pictures::Frame(pool_, kW - 32, kH, 0);
  EXPECT_EQ(AX_VENC_SendFrame(0, &info, -1), static_cast<AX_S32>(AX_DEF_ERR(AX_ID_VENC, AX_ERR_ILLEGAL_PARAM)));
  AX_POOL_ReleaseBlock(info.stVFrame.u32BlkId[0]);
  // Stopped channels refuse pictures.
  ASSERT_EQ(AX_VENC_StopRecvFrame(0), 0);
  EXPECT_EQ(Send(0, 1), static_cast<AX_S32>(AX_DEF_ERR(AX_ID_VENC, AX_ERR_NOT_PERM)));
}

TEST_F(Venc, AStreamIsGivenBackOnceAndOnlyToItsChannel) {
  Create(0, Attr(PT_H264, AX_VENC_RC_MODE_H264CBR, 60, 30, 30));
  ASSERT_EQ(Send(0, 0), 0);
  AX_VENC_STREAM_T st{};
  ASSERT_EQ(AX_VENC_GetStream(0, &st, 10000), 0);
  EXPECT_NE(AX_VENC_ReleaseStream(1, &st), 0);
  // The packet outlives its channel until it is given back.
  ASSERT_EQ(AX_VENC_DestroyChn(0), 0);
  EXPECT_EQ(st.stPack.pu8Addr[2] | st.stPack.pu8Addr[3], 1);  // still readable: a start code
  EXPECT_EQ(AX_VENC_ReleaseStream(0, &st), 0);
  EXPECT_NE(AX_VENC_ReleaseStream(0, &st), 0);
}

TEST_F(Venc, DestroyEndsTheCallsWaitingOnTheChannel) {
  Create(0, Attr(PT_H264, AX_VENC_RC_MODE_H264CBR, 60, 30, 30));
  std::atomic<AX_S32> got{0};
  std::atomic<bool> gotOne{false};
  std::thread getter([&] {
    AX_VENC_STREAM_T st{};
    got = AX_VENC_GetStream(0, &st, -1);
    gotOne = got == 0;
  });
  // Fill both FIFOs so that a sender waits too (the getter may take one packet first).
  std::atomic<AX_S32> sent{0};
  std::thread sender([&] {
    for (int t = 0; t < 20; ++t) {
      const AX_S32 s = Send(0, t);
      if (s != 0) {
        sent = s;
        return;
      }
    }
  });
  // The sender waits for room; so does the getter unless it has taken its packet.
  EXPECT_TRUE(
      testkit::WaitFor([&] { return AX_TEST_GetWaitingCalls() == (gotOne ? 1u : 2u); }, std::chrono::seconds(60)));
  ASSERT_EQ(AX_VENC_DestroyChn(0), 0);
  getter.join();
  sender.join();
  const AX_S32 flowEnd = AX_DEF_ERR(AX_ID_VENC, AX_ERR_FLOW_END);
  EXPECT_TRUE(got == 0 || got == flowEnd) << std::hex << got;
  EXPECT_TRUE(sent == flowEnd || sent == static_cast<AX_S32>(AX_DEF_ERR(AX_ID_VENC, AX_ERR_UNEXIST)))
      << std::hex << sent;
}

TEST_F(Venc, JpegChannelGivesOneJfifPictureOfThePixels) {
  Create(0, Attr(PT_JPEG, AX_VENC_RC_MODE_H265CBR, 60, 30, 1));
  AX_VIDEO_FRAME_INFO_T info{};
  info.stVFrame = testkit::pictures::Frame(pool_, kW, kH, 3);
  const cv::Mat expected = testkit::pictures::FromFrame(info.stVFrame);
  ASSERT_EQ(AX_VENC_SendFrame(0, &info, -1), 0);
  for (int t = 0; t < 2; ++t) ASSERT_EQ(Send(0, t), 0);  // every picture of a JPEG channel counts
  AX_VENC_PACK_T pack;
  const std::vector<uint8_t> jpeg = Get(0, &pack);
  AX_POOL_ReleaseBlock(info.stVFrame.u32BlkId[0]);
  EXPECT_EQ(pack.enCodingType, AX_VENC_INTRA_FRAME);
  EXPECT_EQ(pack.u32NaluNum, 0u);
  ASSERT_GT(jpeg.size(), 4u);
  EXPECT_EQ(jpeg[0], 0xFF);
  EXPECT_EQ(jpeg[1], 0xD8);
  EXPECT_EQ(jpeg[jpeg.size() - 2], 0xFF);
  EXPECT_EQ(jpeg.back(), 0xD9);
  tjhandle tj = tjInitDecompress();
  cv::Mat decoded(kH, kW, CV_8UC3);
  ASSERT_EQ(tjDecompress2(tj, jpeg.data(), jpeg.size(), decoded.data, kW, 0, kH, TJPF_BGR, 0), 0);
  tjDestroy(tj);
  EXPECT_GT(cv::PSNR(decoded, expected), 30.0);
  for (int t = 0; t < 2; ++t) Get(0, &pack);
}

}  // namespace
