/*
 * Checks the decoder node against the test SDK, both by the SDK calls it logs and by the pictures
 * it returns. The first test follows group numbers through successful and failed bring-ups, the
 * second follows the remembered size through accepted, refused and packet-driven changes. The last
 * runs a whole pipeline on pump tasks and compares each decoded picture with the source frame of
 * the same index, so the two sequences must advance together.
 */
#include "visiond/flow/node/vdec.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "ax_test.h"
#include "testing/clips.h"
#include "testing/psnr.h"
#include "visiond/ax/pool/pool.h"
#include "visiond/ax/sys/sys.h"
#include "visiond/ax/vdec/vdec.h"
#include "visiond/flow/flow.h"
#include "visiond/flow/id_set.h"
#include "visiond/flow/node/ffpipe.h"
#include "visiond/flow/node/nal_spliter.h"
#include "visiond/testing/source_fixture.h"

namespace {

using Calls = std::vector<std::string>;

using VdecTest = visiond::testing::SdkTest;

// The decoder numbers are taken for the process: each test starts from the lowest free one.
TEST_F(VdecTest, BringsAGroupUpUnderTheLowestFreeNumberAndUndoesAFailedStart) {
  const int first = node::VdecChnIds().Lowest();
  AX_TEST_ClearCallLog();
  ax::Result<std::unique_ptr<node::Vdec>> h264 = node::NewVdec("h264", 1280, 720);
  ASSERT_TRUE(h264.ok()) << h264.error().str();
  EXPECT_EQ(AX_TEST_CallLog(), (Calls{"AX_VDEC_CreateGrp", "AX_VDEC_StartRecvStream"}));
  EXPECT_EQ((*h264)->Label(), "Vdec");
  EXPECT_EQ((*h264)->GetModId(), ax::AX_ID_VDEC);
  EXPECT_EQ((*h264)->GetGrpId(), first);
  EXPECT_EQ((*h264)->GetChnId(), 0);
  EXPECT_TRUE(node::VdecChnIds().Contains(first));

  ax::Result<std::unique_ptr<node::Vdec>> jpeg = node::NewVdec("jpeg", 640, 480);
  ASSERT_TRUE(jpeg.ok());
  EXPECT_EQ((*jpeg)->GetModId(), ax::AX_ID_JDEC);
  // The JPEG node reports another module but draws from the same number set, hence the next
  // number.
  EXPECT_EQ((*jpeg)->GetGrpId(), first + 1);

  // Type names are matched with case, so the capitals are refused.
  EXPECT_EQ(node::NewVdec("H264", 1280, 720).error().str(), "not support type");
  AX_TEST_ClearCallLog();
  // The second step fails here, after the group exists, so the log must end with its destruction.
  AX_TEST_InjectFailure("AX_VDEC_StartRecvStream", 0x80040003);
  EXPECT_EQ(node::NewVdec("h265", 1280, 720).error().str(), "VDEC 0x80040003");
  EXPECT_EQ(AX_TEST_CallLog(), (Calls{"AX_VDEC_CreateGrp", "AX_VDEC_StartRecvStream", "AX_VDEC_DestroyGrp"}));
  EXPECT_FALSE(node::VdecChnIds().Contains(first + 2));  // left free for the next one
  ax::Result<std::unique_ptr<node::Vdec>> h265 = node::NewVdec("hevc", 1280, 720);
  ASSERT_TRUE(h265.ok());
  // Neither the refused type nor the failed start used up a number, so this node gets the third
  // one.
  EXPECT_EQ((*h265)->GetGrpId(), first + 2);
}

TEST_F(VdecTest, SizeConfigurationAndJpegPicturesOfAnotherSize) {
  ax::Result<std::unique_ptr<node::Vdec>> made = node::NewVdec("jpeg", 640, 480);
  ASSERT_TRUE(made.ok());
  node::Vdec& n = **made;
  // An ax::Error tests true when it holds an error, so EXPECT_FALSE means the call succeeded.
  EXPECT_FALSE(n.Config("rotate", {90}));  // not a keyword of the decoder: nothing happens
  AX_TEST_ClearCallLog();
  EXPECT_FALSE(n.Config("size", {320, 240}));
  // The size change reads the group's attributes and writes them back, which gives two SDK calls.
  EXPECT_EQ(AX_TEST_CallLog(), (Calls{"AX_VDEC_GetGrpAttr", "AX_VDEC_SetGrpAttr"}));
  EXPECT_EQ(n.Width(), 320);
  AX_TEST_InjectFailure("AX_VDEC_SetGrpAttr", 0x80040007);
  EXPECT_EQ(n.Config("size", {800, 600}).str(), "VDEC 0x80040007");
  EXPECT_EQ(n.Width(), 320);  // kept only when the decoder took it
  EXPECT_EQ(n.Height(), 240);

  // A JPEG picture of 96 x 64 sent as bytes: the group is resized first, then decodes it.
  const std::string picture = testkit::Picture("96x64");
  ASSERT_FALSE(picture.empty());
  std::vector<uint8_t> jpeg;
  {
    FILE* f = fopen(picture.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    uint8_t b[4096];
    for (size_t k; (k = fread(b, 1, sizeof b, f)) > 0;) jpeg.insert(jpeg.end(), b, b + k);
    fclose(f);
  }
  ax::NodeFrame packet;
  packet.Type = ax::NodeFrameBytes;
  // The packet borrows the vector's bytes, so the vector must outlive the send.
  packet.Frame = jpeg.data();
  packet.Size = static_cast<int>(jpeg.size());
  packet.Width = 96;
  packet.Height = 64;
  AX_TEST_ClearCallLog();
  ASSERT_FALSE(n.SendFrame(packet));
  const Calls log = AX_TEST_CallLog();
  // Guards the iterator range below, which needs three entries; later calls in the log are not
  // compared.
  ASSERT_GE(log.size(), 3u);
  EXPECT_EQ(Calls(log.begin(), log.begin() + 3),
            (Calls{"AX_VDEC_GetGrpAttr", "AX_VDEC_SetGrpAttr", "AX_VDEC_SendStream"}));
  node::FrameResult got = n.GetFrame(nullptr);
  ASSERT_FALSE(got.err) << got.err.str();
  EXPECT_EQ(got.frame->Type, ax::NodeFrameDecoded);
  EXPECT_EQ(got.frame->Width, 96);
  EXPECT_EQ(got.frame->Height, 64);
  EXPECT_FALSE(n.ReleaseFrame(*got.frame));
  EXPECT_TRUE(n.ReleaseFrame(*got.frame));  // given back twice: the decoder refuses it
  // A default frame is not of the byte kind, so SendFrame refuses it before reaching the decoder.
  ax::NodeFrame video;
  EXPECT_TRUE(n.SendFrame(video));  // not stream bytes
}

// FFPipe -> NalSpliter -> Vdec with ffmpeg copying the acceptance clip's stream (hwdec=true):
// the decoded pictures are the source frames at the same frame counter.
TEST_F(VdecTest, TheCompressedRoadDecodesTheSourceFrames) {
  testkit::FFmpegWorkDir dir;
  struct Case {
    const char* codec;
    const char* type;
  };
  for (const Case& c : {Case{"libx264", "h264"}, Case{"libx265", "h265"}}) {
    SCOPED_TRACE(c.type);
    const std::string clip = testkit::Clip("1280x720", 2, c.codec);
    ax::Result<std::unique_ptr<node::FFPipe>> ff = node::NewFFPipe();
    ax::Result<std::unique_ptr<node::NalSpliter>> nal = node::NewNalSpliter();
    ax::Result<std::unique_ptr<node::Vdec>> dec = node::NewVdec(c.type, 1280, 720);
    ASSERT_TRUE(ff.ok() && nal.ok() && dec.ok());
    ASSERT_FALSE((*ff)->Start(*node::FFmpegCopyArgs(clip, c.type)));
    ASSERT_FALSE(flow::Link(**ff, **nal, false));
    ASSERT_FALSE(flow::Link(**nal, **dec, false));

    constexpr int kFrames = 15;
    testkit::SourceFrames source("1280x720", 1280, 720, kFrames);
    // Each pass takes one decoded picture and one source frame; a lost or repeated picture would
    // shift every later comparison.
    for (int i = 0; i < kFrames; ++i) {
      node::FrameResult got = (*dec)->GetFrame(nullptr);
      ASSERT_FALSE(got.err) << got.err.str();
      const auto* info = static_cast<const AX_VIDEO_FRAME_INFO_T*>(got.frame->Frame);
      const AX_VIDEO_FRAME_T& vf = info->stVFrame;
      ASSERT_EQ(vf.u32Width, 1280u);
      ASSERT_EQ(vf.u32Height, 720u);
      ASSERT_EQ(vf.enImgFormat, AX_FORMAT_YUV420_SEMIPLANAR);
      const size_t stride = vf.u32PicStride[0];
      const auto* y = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(vf.u64VirAddr[0]));
      // Without a second plane address the chroma is taken to follow the 720 luma rows, so at a
      // stride of 1280 it starts at byte 921600.
      const auto* uv = vf.u64VirAddr[1] ? reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(vf.u64VirAddr[1]))
                                        : y + stride * 720;
      std::vector<uint8_t> pic(stride * 720 * 3 / 2);  // both planes at the picture's stride
      std::copy(y, y + stride * 720, pic.begin());
      // Interleaved chroma has half the rows at the full stride: 360 rows behind 720, together the
      // 3/2 in the size above.
      std::copy(uv, uv + stride * 360, pic.begin() + static_cast<std::ptrdiff_t>(stride * 720));
      const std::vector<uint8_t> ref = source.Next();
      ASSERT_FALSE(ref.empty());
      // The clip went through a lossy codec, so closeness is measured instead of equality.
      EXPECT_GE(testkit::Psnr(pic.data(), stride, ref.data(), 1280, 720), 30.0) << "frame " << i;
      // Released after the copy into pic, because y and uv point into the decoder's picture.
      EXPECT_FALSE((*dec)->ReleaseFrame(*got.frame));
    }
    // An orderly end: stopping the pumps closes the splitter and the decoder, which lets the
    // passes waiting in them go.
    flow::StopPumps();
    // The nodes are locals of this pass, so the pump tasks must have finished before the
    // unique_ptrs destroy them.
    flow::JoinPumps();
  }
}

}  // namespace
