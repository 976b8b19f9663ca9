// The encoder node on the stand-in SDK: bring-up and its undo, packets as byte frames, scaling
// on the NPU when the picture size is not the encoder's, live changes, a packet longer than the
// stream buffer, and photos of two tasks under the node lock. Streams are checked with ffprobe.
#include "visiond/flow/node/venc.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <thread>

#include "ax_test.h"
#include "ax_venc_api.h"
#include "libs/videopacket/annexb.h"
#include "testing/call_log.h"
#include "testing/run.h"
#include "testing/temp_dir.h"
#include "visiond/ax/pool/pool.h"
#include "visiond/ax/sys/views.h"
#include "visiond/flow/flow.h"
#include "visiond/flow/id_set.h"
#include "visiond/testing/pattern_source.h"

namespace {

using namespace std::chrono_literals;
using visiond::testing::PatternSource;

// Fixed rate settings, so the tests vary just the codec and the size.
ax::Config Cfg(const std::string& type, int w, int h) {
  ax::Config c;
  c.Type = type;
  c.RcMode = "cbr";
  c.Bitrate = 2000;
  c.Framerate = 30;
  c.Width = w;
  c.Height = h;
  return c;
}

// The width and height in a baseline JPEG's frame header.
std::pair<int, int> JpegSize(const uint8_t* p, int n) {
  // The bound keeps p[i + 8], the furthest byte read, inside the buffer.
  for (int i = 0; i + 8 < n; ++i) {
    // After the two marker bytes come a two-byte length and one precision byte, then height and
    // width, high byte first. A width stored as 0x02 0x80 gives 2 << 8 | 128 = 640.
    if (p[i] == 0xFF && p[i + 1] == 0xC0) return {p[i + 7] << 8 | p[i + 8], p[i + 5] << 8 | p[i + 6]};
  }
  // No requested size equals this pair, so a picture without the header counts as wrong.
  return {0, 0};
}

// Gives each test a reset SDK and keeps the nodes it makes until TearDown. Channel numbers stay
// taken across tests, so expectations count from baseChn_ and not from zero.
class VencNode : public ::testing::Test {
 protected:
  void SetUp() override {
    AX_TEST_Reset();
    ASSERT_FALSE(flow::Init());
    baseChn_ = node::VencChnIds().Lowest();
  }
  void TearDown() override {
    // A node frees its NPU image in its destructor, so the nodes go before the SDK state is reset.
    made_.clear();
    AX_TEST_Reset();
  }

  node::Venc& Make(const ax::Config& cfg) {
    ax::Result<std::unique_ptr<node::Venc>> v = node::NewVenc(cfg, false);
    EXPECT_TRUE(v.ok()) << v.error().str();
    // The vector holds pointers, so a reference handed out earlier stays valid when a later Make
    // grows it.
    return *made_.emplace_back(std::move(*v));
  }

  // Sends `count` pictures from `src` and takes their packets; the bytes of all of them.
  std::vector<uint8_t> Encode(node::Venc& v, PatternSource& src, int count) {
    // Send and get alternate on one task, one packet for each picture. The bytes are copied out at
    // once because the next GetFrame reuses the node's stream buffer.
    std::vector<uint8_t> all;
    for (int i = 0; i < count; ++i) {
      node::FrameResult in = src.GetFrame(nullptr);
      EXPECT_TRUE(in.frame);
      EXPECT_FALSE(v.SendFrame(*in.frame));
      src.ReleaseFrame(*in.frame);
      node::FrameResult out = v.GetFrame(nullptr);
      EXPECT_TRUE(out.frame) << out.err.str();
      if (!out.frame) break;
      const auto* p = static_cast<const uint8_t*>(out.frame->Frame);
      all.insert(all.end(), p, p + out.frame->Size);
    }
    return all;
  }

  // "codec,width,height" of a stream as ffprobe reads it from a file.
  std::string Probe(const std::vector<uint8_t>& bytes, const std::string& name) {
    const std::string path = (dir_.path() / name).string();
    // The temporary stream closes at the end of this statement, so the file is complete before
    // ffprobe opens it.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    const testkit::RunResult r = testkit::Run(
        {"ffprobe", "-v", "error", "-show_entries", "stream=codec_name,width,height", "-of", "csv=p=0", path}, 30s);
    // Keeps the first line; without a newline find gives npos and substr returns the whole output.
    return r.out.substr(0, r.out.find('\n'));
  }

  int baseChn_ = 0;
  std::vector<std::unique_ptr<node::Venc>> made_;
  testkit::TempDir dir_;
};

TEST_F(VencNode, BringUpTakesTheLowestFreeChannelAndUndoesAFailedStep) {
  node::Venc& h264 = Make(Cfg("h264", 640, 360));
  EXPECT_EQ(h264.Label(), "Venc");
  EXPECT_EQ(h264.GetModId(), ax::AX_ID_VENC);
  EXPECT_EQ(h264.GetGrpId(), baseChn_);
  EXPECT_EQ(h264.GetChnId(), 0);
  EXPECT_EQ(h264.BufferBytes(), size_t{1} << 20);
  EXPECT_EQ(h264.Width(), 640);
  EXPECT_EQ(h264.Height(), 360);
  for (const char* type : {"jpeg", "mjpeg"}) {
    node::Venc& jpeg = Make(Cfg(type, 640, 360));
    EXPECT_EQ(jpeg.GetModId(), ax::AX_ID_JENC) << type;
  }
  EXPECT_EQ(Make(Cfg("h265", 640, 360)).GetModId(), ax::AX_ID_VENC);
  // H.264, JPEG, MJPEG and H.265 share one number set whatever their module, so the fourth node
  // has baseChn_ + 3.
  EXPECT_EQ(made_.back()->GetGrpId(), baseChn_ + 3);

  struct Case {
    const char* fails;
    std::vector<std::string> undone;
  };
  // A failed creation leaves nothing to undo, while a failed start must be followed by the
  // destruction of the channel just created.
  for (const Case& c : {Case{"AX_VENC_CreateChn", {}}, Case{"AX_VENC_StartRecvFrame", {"AX_VENC_DestroyChn"}}}) {
    AX_TEST_InjectFailure(c.fails, 0x80070001);
    ax::Result<std::unique_ptr<node::Venc>> failed = node::NewVenc(Cfg("h264", 640, 360), false);
    ASSERT_FALSE(failed.ok()) << c.fails;
    EXPECT_EQ(failed.error().str(), "VENC 0x80070001");
    EXPECT_EQ(testkit::calls::After(c.fails), c.undone) << c.fails;
    // Four nodes hold baseChn_ to baseChn_ + 3, so the next number must still be free after each
    // failure.
    EXPECT_EQ(node::VencChnIds().Lowest(), baseChn_ + 4) << c.fails;  // left free
  }
  EXPECT_EQ(Make(Cfg("h264", 640, 360)).GetGrpId(), baseChn_ + 4);
}

TEST_F(VencNode, PacketsLeaveAsByteFramesWithStampKeyFlagAndNalUnits) {
  node::Venc& v = Make(Cfg("h264", 640, 360));
  PatternSource src(640, 360, 1000);
  constexpr int kRequestAt = 10;
  uint64_t lastPts = 0;
  std::vector<int> keys;
  for (int i = 0; i < 20; ++i) {
    // Asked before picture 10 is sent, so that very picture must come out as the key frame.
    if (i == kRequestAt) v.RequestIDR();
    node::FrameResult in = src.GetFrame(nullptr);
    ASSERT_TRUE(in.frame);
    ASSERT_FALSE(v.SendFrame(*in.frame));
    src.ReleaseFrame(*in.frame);
    node::FrameResult out = v.GetFrame(nullptr);
    ASSERT_TRUE(out.frame) << out.err.str();
    const ax::NodeFrame& f = *out.frame;
    EXPECT_EQ(f.Type, ax::NodeFrameBytes);
    ASSERT_GT(f.Size, 0);
    EXPECT_GE(f.PTS, lastPts);
    lastPts = f.PTS;
    if (f.Keyframe) keys.push_back(i);
    const std::span<const uint8_t> bytes(static_cast<const uint8_t*>(f.Frame), static_cast<size_t>(f.Size));
    // The encoder's flag is held against an independent scan of the packet's bytes.
    EXPECT_EQ(videopacket::IsKeyFrame(bytes, videopacket::Codec::kH264), f.Keyframe) << i;
    // Each NAL unit the encoder reports covers one unit of a start-code scan.
    const std::vector<videopacket::Nal> nals = videopacket::FindNals(bytes, videopacket::Codec::kH264);
    // The reported list is expected to stop at five units: a packet with eight gives five entries,
    // one with three gives three.
    ASSERT_EQ(f.Offsets.size(), std::min<size_t>(5, nals.size()));
    ASSERT_EQ(f.Lens.size(), f.Offsets.size());
    for (size_t k = 0; k < f.Offsets.size(); ++k) {
      // A reported unit may start earlier than the scanned one but must reach its end. Offset 0
      // with length 24 covers a scanned unit at 4 with size 20, since 0 <= 4 and 24 >= 24.
      EXPECT_LE(static_cast<size_t>(f.Offsets[k]), nals[k].offset);
      EXPECT_GE(static_cast<size_t>(f.Offsets[k] + f.Lens[k]), nals[k].offset + nals[k].size);
    }
    EXPECT_FALSE(v.ReleaseFrame(f));
  }
  EXPECT_EQ(keys, (std::vector<int>{0, kRequestAt}));
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  const double nowUs = std::chrono::duration<double, std::micro>(now).count();
  // Within five seconds of steady_clock, which a stamp from another clock would be very unlikely
  // to meet.
  EXPECT_NEAR(static_cast<double>(lastPts), nowUs, 5e6);  // the monotonic clock
}

TEST_F(VencNode, PacketsCarryTheirPictureCaptureStampWhenItIsOfTheMonotonicClock) {
  node::Venc& v = Make(Cfg("h264", 640, 360));
  PatternSource src(640, 360, 1000);
  const auto nowUs = [] {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
  };
  struct Case {
    const char* what;
    int64_t ageUs;  // of the picture's stamp when sent; < 0: no stamp (0)
    bool kept;
    bool fromLast = false;  // the age counts back from the last packet's stamp, not from now
  };
  // The order matters, since each case is judged against the stamp the one before it left in last.
  // The fifth stamp is recent enough to pass the age limit and is refused just because it lies
  // 1000 microseconds before that stamp.
  const Case cases[] = {
      {"a fresh capture stamp", 20'000, true},
      {"the next capture stamp", 10'000, true},
      {"no stamp", -1, false},
      {"a stamp of another clock (a file's times)", 3'600'000'000, false},
      {"a stamp before the last packet's: time never runs back", 1'000, false, true},
      {"a capture stamp after the last packet's", 0, true},
  };
  uint64_t last = 0;
  for (const Case& c : cases) {
    node::FrameResult in = src.GetFrame(nullptr);
    ASSERT_TRUE(in.frame);
    AX_VIDEO_FRAME_T* raw = sys::VideoFrameOf(*in.frame);
    ASSERT_NE(raw, nullptr);
    // Spins until the clock has passed the last stamp, so that before is greater than last.
    // Otherwise a packet taken within the same microsecond could not show a growing stamp.
    while (nowUs() <= last) {
    }
    const uint64_t before = nowUs();
    // An age of 20000 puts the stamp 20 ms before now. If the clock reads less than the hour of
    // the fourth case, the unsigned subtraction wraps to a far future stamp, which PacketStamp
    // refuses as well.
    raw->u64PTS = c.ageUs < 0 ? 0 : (c.fromLast ? last : before) - static_cast<uint64_t>(c.ageUs);
    ASSERT_FALSE(v.SendFrame(*in.frame));
    src.ReleaseFrame(*in.frame);
    node::FrameResult out = v.GetFrame(nullptr);
    ASSERT_TRUE(out.frame) << out.err.str();
    if (c.kept) {
      EXPECT_EQ(out.frame->PTS, raw->u64PTS) << c.what;
    } else {
      EXPECT_GE(out.frame->PTS, before) << c.what;  // when the packet was taken
      EXPECT_LE(out.frame->PTS, nowUs()) << c.what;
    }
    EXPECT_GT(out.frame->PTS, last) << c.what;
    last = out.frame->PTS;
  }
}

TEST_F(VencNode, PicturesOfAnotherSizeAreScaledOnTheNpuAndThoseOfItsOwnGoStraight) {
  node::Venc& v = Make(Cfg("h264", 1280, 720));
  PatternSource big(1280, 720, 1000);
  // Taken after the node and the source exist, so later differences come from the scaling image.
  const uint32_t baseCmm = AX_TEST_CmmInUse();
  AX_TEST_ClearCallLog();
  EXPECT_EQ(Probe(Encode(v, big, 3), "same.h264"), "h264,1280,720");
  EXPECT_FALSE(v.HasScaleImage());
  EXPECT_EQ(AX_TEST_CmmInUse(), baseCmm);
  EXPECT_FALSE(testkit::calls::Called("AX_NPU_CV_CropResizeImage"));

  ASSERT_FALSE(v.Config("size", {640, 360}));
  EXPECT_EQ(v.Width(), 640);
  EXPECT_EQ(Probe(Encode(v, big, 3), "smaller.h264"), "h264,640,360");
  EXPECT_TRUE(v.HasScaleImage());
  // Three scaled pictures add one allocation, because the node keeps its image between sends.
  EXPECT_EQ(AX_TEST_CmmInUse(), baseCmm + 1);
  EXPECT_TRUE(testkit::calls::Called("AX_NPU_CV_CropResizeImage"));

  // Another size: the image is made anew, not added to.
  ASSERT_FALSE(v.Config("size", {320, 180}));
  EXPECT_EQ(Probe(Encode(v, big, 3), "smallest.h264"), "h264,320,180");
  // The 640x360 image is freed before the 320x180 one is made, so the count stays at one above the
  // base.
  EXPECT_EQ(AX_TEST_CmmInUse(), baseCmm + 1);

  // Back at the pictures' size they go straight to the encoder again.
  ASSERT_FALSE(v.Config("size", {1280, 720}));
  // The log still holds the scaling calls of the steps above, which would spoil the check below.
  AX_TEST_ClearCallLog();
  EXPECT_EQ(Probe(Encode(v, big, 3), "again.h264"), "h264,1280,720");
  EXPECT_FALSE(testkit::calls::Called("AX_NPU_CV_CropResizeImage"));
}

TEST_F(VencNode, LiveChangesReachTheEncoderAndARefusedSizeKeepsTheOldOne) {
  const ax::Config cfg = Cfg("h264", 640, 360);
  node::Venc& v = Make(cfg);
  const int chn = v.GetGrpId();
  AX_VENC_RC_PARAM_T rc{};
  ASSERT_FALSE(v.Config("bitrate", {cfg, 777}));
  // Rate settings are read back from the SDK, since the node keeps no copy of them.
  ASSERT_EQ(AX_VENC_GetRcParam(chn, &rc), 0);
  EXPECT_EQ(rc.uBlock.as32Words[4], 777);
  ASSERT_FALSE(v.Config("fps", {cfg, 15}));
  ASSERT_EQ(AX_VENC_GetRcParam(chn, &rc), 0);
  EXPECT_EQ(rc.uBlock.as32Words[3], 15);
  ASSERT_FALSE(v.Config("rc", {cfg, std::string("vbr")}));
  ASSERT_EQ(AX_VENC_GetRcParam(chn, &rc), 0);
  // The mode depends on the codec in the passed configuration as well as on the text: "vbr" with
  // "h264" gives the H.264 variant.
  EXPECT_EQ(rc.enRcMode, AX_VENC_RC_MODE_H264VBR);
  ASSERT_FALSE(v.Config("type", {cfg, std::string("h265")}));
  AX_VENC_CHN_ATTR_T attr{};
  ASSERT_EQ(AX_VENC_GetChnAttr(chn, &attr), 0);
  EXPECT_EQ(attr.stVencAttr.enType, PT_H265);

  AX_TEST_ClearCallLog();
  EXPECT_FALSE(v.Config("gop", {cfg, 10}));  // unknown: nothing happens
  EXPECT_TRUE(AX_TEST_CallLog().empty());
  // Three ways to be refused: one text where two integers belong, a value without its
  // configuration, and an integer where "rc" takes a text.
  EXPECT_EQ(v.Config("size", {std::string("640x360")}).str(), "[Venc] config \"size\": wrong arguments");
  EXPECT_EQ(v.Config("bitrate", {777}).str(), "[Venc] config \"bitrate\": wrong arguments");
  EXPECT_EQ(v.Config("rc", {cfg, 1}).str(), "[Venc] config \"rc\": wrong arguments");

  AX_TEST_InjectFailure("AX_VENC_SetChnAttr", 0x8007000A);
  EXPECT_EQ(v.Config("size", {1280, 720}).str(), "VENC 0x8007000A");
  // SendFrame compares pictures with this size. Had it moved to 1280x720, such pictures would go
  // unscaled to an encoder still set to 640x360.
  EXPECT_EQ(v.Width(), 640);
  EXPECT_EQ(v.Height(), 360);
}

TEST_F(VencNode, APacketLongerThanTheStreamBufferIsDeliveredWhole) {
  node::Venc& v = Make(Cfg("jpeg", 3840, 2160));
  ax::Result<ax::NodeFrame> in = pool::GetVideoFrame(3840, 2160, ax::AX_FORMAT_YUV420_SEMIPLANAR, -1);
  ASSERT_TRUE(in.ok());
  // Matching the encoder's size sends the noise straight in; scaling could smooth it and shrink
  // the packet.
  in->Width = 3840;
  in->Height = 2160;
  in->Format = ax::AX_FORMAT_YUV420_SEMIPLANAR;
  // A fixed seed gives the same noise in every run.
  std::mt19937 rng(3);
  auto* p = static_cast<uint32_t*>(in->Blk.VirAddr);
  // Luma and chroma take 3840 * 2160 * 3 / 2 = 12441600 bytes, filled as 3110400 words of four
  // bytes.
  for (size_t i = 0; i < size_t{3840} * 2160 * 3 / 2 / 4; ++i) p[i] = rng();  // noise: a large picture
  ASSERT_FALSE(v.SendFrame(*in));
  ASSERT_FALSE(pool::ReleaseBlock(in->Blk));
  node::FrameResult out = v.GetFrame(nullptr);
  ASSERT_TRUE(out.frame) << out.err.str();
  // The packet must exceed the initial 1 MiB, or the test would not exercise the growth of the
  // buffer.
  ASSERT_GT(out.frame->Size, 1 << 20);
  EXPECT_GE(v.BufferBytes(), static_cast<size_t>(out.frame->Size));
  const auto* bytes = static_cast<const uint8_t*>(out.frame->Frame);
  EXPECT_EQ(bytes[out.frame->Size - 2], 0xFF);  // ends with the end-of-image marker
  EXPECT_EQ(bytes[out.frame->Size - 1], 0xD9);
  EXPECT_EQ(Probe(std::vector<uint8_t>(bytes, bytes + out.frame->Size), "noise.jpg"), "mjpeg,3840,2160");
}

TEST_F(VencNode, PhotosOfTwoTasksUnderTheNodeLockEachGetTheirOwnSize) {
  node::Venc& jpeg = Make(Cfg("jpeg", 3840, 2160));
  auto photos = [&](int w, int h, int* right) {
    // Each task has its own source. At 960x540 its pictures need scaling for the 640x360 task and
    // go straight in for the other, so both paths of SendFrame alternate on one node.
    PatternSource src(960, 540, 1000);
    for (int i = 0; i < 4; ++i) {
      node::FrameResult in = src.GetFrame(nullptr);
      ASSERT_TRUE(in.frame);
      {
        // Held from the size change until the header is read. Without it the other task could
        // change the size before this picture is sent, take its packet, or overwrite the shared
        // stream buffer.
        std::unique_lock unit = jpeg.Lock();
        ASSERT_FALSE(jpeg.Config("size", {w, h}));
        ASSERT_FALSE(jpeg.SendFrame(*in.frame));
        node::FrameResult out = jpeg.GetFrame(nullptr);
        ASSERT_TRUE(out.frame) << out.err.str();
        if (JpegSize(static_cast<const uint8_t*>(out.frame->Frame), out.frame->Size) == std::pair{w, h}) ++*right;
      }
      src.ReleaseFrame(*in.frame);
    }
  };
  // Each task writes its own counter and the values are read after the joins, so no atomics are
  // needed.
  int rightA = 0, rightB = 0;
  std::thread a(photos, 640, 360, &rightA);
  std::thread b(photos, 960, 540, &rightB);
  a.join();
  b.join();
  // A failed ASSERT leaves just the lambda, so a task that stopped early also shows up here as
  // fewer than four.
  EXPECT_EQ(rightA, 4);
  EXPECT_EQ(rightB, 4);
}

}  // namespace
