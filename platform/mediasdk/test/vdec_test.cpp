// The decoder through its C interface: streams of the stand-in's own encoder fed one NAL unit a
// call come back as the pictures that went in; one-shot JPEG decoding into given planes; the
// buffer-size formula; pictures given back once; waiting calls ended by destroy.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "ax_sys_api.h"
#include "ax_test.h"
#include "ax_vdec_api.h"
#include "ax_venc_api.h"
#include "testing/pictures.h"
#include "testing/sdk_test.h"
#include "testing/wait.h"

namespace {

// Pictures are encoded, their bytes are handed to the decoder, and what comes back is compared
// with the originals by PSNR, since both codecs lose detail. The fixture brings up encoder and
// decoder and one small pool that supplies the source pictures. The stream tests get their packets
// from a shared encoding helper, while the JPEG test sets up a channel of its own and decodes in a
// single call without a group. The last test sends only bytes that are refused, so that a getter
// is sure to block until its group is destroyed.
constexpr int kW = 160, kH = 96, kPictures = 12;

class Vdec : public testkit::SdkTest {
 protected:
  void SetUp() override {
    // A fatal failure inside a called function returns from that function alone; the wrapper makes
    // it stop this set-up as well.
    ASSERT_NO_FATAL_FAILURE(SdkTest::SetUp());
    ASSERT_NO_FATAL_FAILURE(InitEncoder());
    ASSERT_EQ(AX_VDEC_Init(), 0);
    // Four blocks are enough for twelve pictures because each block is released right after its
    // picture is sent.
    pool_ = testkit::pictures::Pool(kW * kH * 3 / 2, 4);
  }

  // Encodes the scene with the stand-in's encoder; answers the packets and the pictures sent.
  std::vector<std::vector<uint8_t>> Encode(AX_PAYLOAD_TYPE_E type, std::vector<cv::Mat>* sent) {
    // Works in lock-step: each picture's packet is fetched before the next picture is sent, so
    // FIFOs of depth 1 suffice and packet t belongs to picture t.
    AX_VENC_CHN_ATTR_T a{};
    a.stVencAttr = {.enType = type,
                    .u32MaxPicWidth = kW,
                    .u32MaxPicHeight = kH,
                    .u32PicWidthSrc = kW,
                    .u32PicHeightSrc = kH,
                    .u8InFifoDepth = 1,
                    .u8OutFifoDepth = 1};
    a.stRcAttr.enRcMode = type == PT_H264 ? AX_VENC_RC_MODE_H264CBR : AX_VENC_RC_MODE_H265CBR;
    // The first value is the GOP length, so the twelve pictures have keys at 0, 5 and 10. Equal
    // source and destination rates (30, 30) keep any picture from being thinned out.
    a.stRcAttr.uBlock.stCbr = {5, 0, 30, 30, 2000, 40, 10, 40, 10, 0, 0, 0};
    EXPECT_EQ(AX_VENC_CreateChn(0, &a), 0);
    const AX_VENC_RECV_PIC_PARAM_T recv{-1};
    EXPECT_EQ(AX_VENC_StartRecvFrame(0, &recv), 0);
    std::vector<std::vector<uint8_t>> packets;
    for (int t = 0; t < kPictures; ++t) {
      AX_VIDEO_FRAME_INFO_T info{};
      info.stVFrame = testkit::pictures::Frame(pool_, kW, kH, t);
      sent->push_back(testkit::pictures::FromFrame(info.stVFrame));
      EXPECT_EQ(AX_VENC_SendFrame(0, &info, -1), 0);
      AX_POOL_ReleaseBlock(info.stVFrame.u32BlkId[0]);
      AX_VENC_STREAM_T st{};
      EXPECT_EQ(AX_VENC_GetStream(0, &st, 10000), 0);
      // The bytes are copied out here because the packet's memory goes back to the encoder on the
      // next line.
      packets.emplace_back(st.stPack.pu8Addr, st.stPack.pu8Addr + st.stPack.u32Len);
      AX_VENC_ReleaseStream(0, &st);
    }
    AX_VENC_DestroyChn(0);
    return packets;
  }

  // u32StreamBufSize stays 0 here; a test that needs a certain limit sets it afterwards.
  static AX_VDEC_GRP_ATTR_T Attr(AX_PAYLOAD_TYPE_E type) {
    AX_VDEC_GRP_ATTR_T g{};
    g.enType = type;
    g.u32PicWidth = kW;
    g.u32PicHeight = kH;
    g.u32FrameBufCnt = 4;
    return g;
  }

  static AX_S32 SendBytes(VDEC_GRP grp, const uint8_t* p, size_t n, bool end = false) {
    AX_VDEC_STREAM_T s{};
    // The C struct has no const pointer, hence the cast.
    s.pu8Addr = const_cast<uint8_t*>(p);
    s.u32Len = static_cast<AX_U32>(n);
    s.bEndOfStream = end ? AX_TRUE : AX_FALSE;
    return AX_VDEC_SendStream(grp, &s, -1);
  }

  AX_POOL pool_ = 0;
};

class VdecStream : public Vdec, public ::testing::WithParamInterface<AX_PAYLOAD_TYPE_E> {};

TEST_P(VdecStream, NalUnitsSentOneByOneDecodeToThePicturesEncoded) {
  std::vector<cv::Mat> sent;
  const auto packets = Encode(GetParam(), &sent);
  const AX_VDEC_GRP_ATTR_T g = Attr(GetParam());
  ASSERT_EQ(AX_VDEC_CreateGrp(1, &g), 0);
  ASSERT_EQ(AX_VDEC_StartRecvStream(1), 0);
  std::atomic<bool> done{false};
  // Units as a splitter cuts them: from a three-byte start code to the next.
  std::thread feeder([&] {
    std::vector<uint8_t> all;
    for (const auto& p : packets) all.insert(all.end(), p.begin(), p.end());
    size_t at = 0;
    // Starting at 3 skips the start code at the head of the stream, whether it has three bytes or
    // four. A later four-byte code at 100..103 matches at 101, so its first zero stays at the tail
    // of the unit before. The bound keeps i + 2 inside the buffer.
    for (size_t i = 3; i + 3 <= all.size(); ++i) {
      if (all[i] == 0 && all[i + 1] == 0 && all[i + 2] == 1) {
        EXPECT_EQ(SendBytes(1, &all[at], i - at), 0);
        at = i;
      }
    }
    // No start code follows the last unit, so the loop leaves it over; it carries the
    // end-of-stream mark.
    EXPECT_EQ(SendBytes(1, &all[at], all.size() - at, true), 0);
    done = true;
  });
  for (int t = 0; t < kPictures; ++t) {
    AX_VIDEO_FRAME_INFO_T info{};
    ASSERT_EQ(AX_VDEC_GetFrame(1, &info, 10000), 0) << t;
    const AX_VIDEO_FRAME_T& f = info.stVFrame;
    ASSERT_EQ(f.u32Width, static_cast<AX_U32>(kW));
    ASSERT_EQ(f.u32Height, static_cast<AX_U32>(kH));
    EXPECT_EQ(f.enImgFormat, AX_FORMAT_YUV420_SEMIPLANAR);
    // Comparing with sent[t] also checks the order: pictures must come out in the order they went
    // in.
    EXPECT_GT(cv::PSNR(testkit::pictures::FromFrame(f), sent[t]), 28.0) << t;
    EXPECT_EQ(AX_VDEC_ReleaseFrame(1, &info), 0);
    EXPECT_NE(AX_VDEC_ReleaseFrame(1, &info), 0);  // once only
  }
  feeder.join();
  EXPECT_TRUE(done);
}

// The lambda turns the parameter into a readable test name, such as Codecs/VdecStream.<test>/H264.
INSTANTIATE_TEST_SUITE_P(Codecs, VdecStream, ::testing::Values(PT_H264, PT_H265),
                         [](const auto& info) { return info.param == PT_H264 ? "H264" : "H265"; });

TEST_F(Vdec, JpegDecodesIntoGivenPlanesAndRefusesPlanesTooSmall) {
  std::vector<cv::Mat> sent;
  AX_VENC_CHN_ATTR_T a{};
  a.stVencAttr = {
      .enType = PT_JPEG, .u32MaxPicWidth = kW, .u32MaxPicHeight = kH, .u32PicWidthSrc = kW, .u32PicHeightSrc = kH};
  ASSERT_EQ(AX_VENC_CreateChn(0, &a), 0);
  const AX_VENC_RECV_PIC_PARAM_T recv{-1};
  ASSERT_EQ(AX_VENC_StartRecvFrame(0, &recv), 0);
  AX_VIDEO_FRAME_INFO_T info{};
  info.stVFrame = testkit::pictures::Frame(pool_, kW, kH, 0);
  const cv::Mat expected = testkit::pictures::FromFrame(info.stVFrame);
  ASSERT_EQ(AX_VENC_SendFrame(0, &info, -1), 0);
  AX_POOL_ReleaseBlock(info.stVFrame.u32BlkId[0]);
  AX_VENC_STREAM_T st{};
  ASSERT_EQ(AX_VENC_GetStream(0, &st, 10000), 0);

  AX_U64 srcPhys = 0, dstPhys = 0;
  void* src = nullptr;
  void* dst = nullptr;
  // The decoder is given a physical address as well as a pointer, so the packet is copied from the
  // encoder's buffer into SDK memory.
  ASSERT_EQ(AX_SYS_MemAlloc(&srcPhys, &src, st.stPack.u32Len, 128, nullptr), 0);
  std::memcpy(src, st.stPack.pu8Addr, st.stPack.u32Len);
  // 160 rounded up to a multiple of 64 is 192, so luma takes 192 * 96 = 18432 bytes and the whole
  // picture 27648.
  const AX_U32 y = 192 * kH;  // a 64-aligned line of 192 pixels
  ASSERT_EQ(AX_SYS_MemAlloc(&dstPhys, &dst, y * 3 / 2, 128, nullptr), 0);
  AX_VDEC_DEC_ONE_FRM_T p{};
  p.u64StreamPhyAddr = srcPhys;
  p.pu8StreamVirAddr = static_cast<AX_U8*>(src);
  p.u32StreamLen = st.stPack.u32Len;
  p.u64PhyAddr[0] = dstPhys;
  p.u64VirAddr[0] = reinterpret_cast<uintptr_t>(dst);
  p.u32Len[0] = y;
  // Interleaved chroma follows the luma directly, with the same line length and half the lines:
  // 9216 bytes.
  p.u64PhyAddr[1] = dstPhys + y;
  p.u64VirAddr[1] = reinterpret_cast<uintptr_t>(dst) + y;
  p.u32Len[1] = y / 2;
  ASSERT_EQ(AX_VDEC_JpegDecodeOneFrame(&p), 0);
  EXPECT_EQ(p.u32PicWidth, static_cast<AX_U32>(kW));
  EXPECT_EQ(p.u32PicHeight, static_cast<AX_U32>(kH));
  EXPECT_EQ(p.enImgFormat, AX_FORMAT_YUV420_SEMIPLANAR);
  EXPECT_EQ(p.u32PicStride[0], 192u);
  const auto* out = static_cast<const uint8_t*>(dst);
  // The stride has to be passed on: each line ends in 32 bytes of padding that are not part of the
  // picture.
  EXPECT_GT(cv::PSNR(testkit::pictures::FromNv12(out, kW, kH, 192), expected), 30.0);

  p.u32Len[1] = kW * kH / 2 - 1;  // one byte short of the chroma plane
  EXPECT_EQ(AX_VDEC_JpegDecodeOneFrame(&p), static_cast<AX_S32>(AX_DEF_ERR(AX_ID_VDEC, AX_ERR_ILLEGAL_PARAM)));
  p.u32StreamLen = 10;  // a cut picture
  EXPECT_NE(AX_VDEC_JpegDecodeOneFrame(&p), 0);
  AX_VENC_ReleaseStream(0, &st);
  AX_SYS_MemFree(srcPhys, src);
  AX_SYS_MemFree(dstPhys, dst);
}

TEST_F(Vdec, PictureBufferSizeFollowsThePayload) {
  EXPECT_EQ(AX_VDEC_GetPicBufferSize(1920, 1080, PT_H264), 3655712u);
  EXPECT_EQ(AX_VDEC_GetPicBufferSize(1920, 1080, PT_H265), 0u);
  // Both sides are rounded up to a multiple of 16: 1080 becomes 1088 and, on the next line, 1921
  // becomes 1936.
  EXPECT_EQ(AX_VDEC_GetPicBufferSize(1920, 1080, PT_JPEG), 1920u * 1088 * 3 / 2);
  EXPECT_EQ(AX_VDEC_GetPicBufferSize(1921, 1080, PT_MJPEG), 1936u * 1088 * 3 / 2);
}

TEST_F(Vdec, DestroyEndsTheCallsWaitingOnTheGroup) {
  AX_VDEC_GRP_ATTR_T g = Attr(PT_H264);
  g.u32StreamBufSize = 64;
  ASSERT_EQ(AX_VDEC_CreateGrp(0, &g), 0);
  ASSERT_EQ(AX_VDEC_StartRecvStream(0), 0);
  // One byte more than the 64-byte stream buffer can never fit, so the send is refused at once
  // instead of waiting, despite its unlimited timeout.
  const std::vector<uint8_t> junk(65, 7);
  EXPECT_EQ(SendBytes(0, junk.data(), junk.size()), static_cast<AX_S32>(AX_DEF_ERR(AX_ID_VDEC, AX_ERR_ILLEGAL_PARAM)));
  std::atomic<AX_S32> got{0};
  std::thread getter([&] {
    AX_VIDEO_FRAME_INFO_T info{};
    got = AX_VDEC_GetFrame(0, &info, -1);
  });
  // The group may go only once the getter is inside its call; a getter arriving later would find
  // no group and not get FLOW_END.
  EXPECT_TRUE(testkit::WaitFor([] { return AX_TEST_GetWaitingCalls() > 0; }, std::chrono::seconds(60)));
  ASSERT_EQ(AX_VDEC_DestroyGrp(0), 0);
  getter.join();
  EXPECT_EQ(got, static_cast<AX_S32>(AX_DEF_ERR(AX_ID_VDEC, AX_ERR_FLOW_END)));
  EXPECT_EQ(AX_VDEC_StartRecvStream(0), static_cast<AX_S32>(AX_DEF_ERR(AX_ID_VDEC, AX_ERR_UNEXIST)));
}

}  // namespace
