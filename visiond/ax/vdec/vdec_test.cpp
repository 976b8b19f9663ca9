// The decoder wrapper over the stand-in SDK against ffmpeg: elementary streams that ffmpeg made
// (B-frames included), sent one NAL unit a call, decode to the frames `ffmpeg -f framemd5`
// lists in NV12; a JPEG decodes within 40 dB of ffmpeg's own decode; the type texts and the
// stream buffer sizes.
#include "visiond/ax/vdec/vdec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

extern "C" {
#include <libavutil/md5.h>
}

#include "ax_sys_api.h"
#include "ax_test.h"
#include "testing/clips.h"
#include "testing/run.h"

namespace {

constexpr int kW = 320, kH = 240, kFrames = 40;

// A file that can't be opened gives an empty vector, not an error.
std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// A failing tool is recorded as a test failure but the output is still returned, so callers check
// its size themselves.
std::string Tool(const std::vector<std::string>& args) {
  const testkit::RunResult r = testkit::Run(args);
  EXPECT_EQ(r.status, 0) << args[0] << ": " << r.err;
  return r.out;
}

// ffmpeg's framemd5 lines: the last field of each.
std::vector<std::string> FrameMd5s(const std::string& text) {
  std::vector<std::string> md5s;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    // Header lines start with '#'; in the others the hash is what follows the last space.
    if (line.empty() || line[0] == '#') continue;
    md5s.push_back(line.substr(line.find_last_of(' ') + 1));
  }
  return md5s;
}

class Vdec : public ::testing::Test {
 protected:
  void SetUp() override {
    AX_TEST_Reset();
    ASSERT_EQ(AX_SYS_Init(), 0);
    ASSERT_FALSE(vdec::Init());
  }
  // Blocks are counted after the reset, which must leave none in use.
  void TearDown() override {
    AX_TEST_Reset();
    EXPECT_EQ(AX_TEST_BlocksInUse(), 0u);
  }
};

// `type` serves twice, as the decoder's type text and as the clip's file extension; `encoder` is
// the ffmpeg encoder that makes the clip.
struct Stream {
  const char* type;
  const char* encoder;
};

class VdecStream : public Vdec, public ::testing::WithParamInterface<Stream> {};

TEST_P(VdecStream, NalUnitsSentOneByOneGiveTheFramesFfmpegDecodes) {
  const Stream s = GetParam();
  const std::string path = testkit::Clip({.size = "320x240",
                                          .rate = 30,
                                          .frames = kFrames,
                                          .codec = s.encoder,
                                          .ext = s.type,
                                          .preset = "",
                                          .gop = 12,
                                          .bframes = 2,
                                          .delimiters = false});
  ASSERT_FALSE(path.empty());
  const std::vector<std::string> expected =
      FrameMd5s(Tool({"ffmpeg", "-v", "error", "-i", path, "-pix_fmt", "nv12", "-f", "framemd5", "-"}));
  ASSERT_EQ(expected.size(), static_cast<size_t>(kFrames));

  ASSERT_FALSE(vdec::CreateChn(0, s.type, kW, kH));
  ASSERT_FALSE(vdec::StartRecvStream(0));
  // The frames sent below point into this vector, so it must stay alive and unchanged until the
  // feeder is joined.
  std::vector<uint8_t> bytes = ReadFile(path);
  // Sending and receiving both wait without a time limit. On one thread, a full stream buffer
  // would block the sender with nobody left to take pictures out.
  std::thread feeder([&] {
    // As the splitter cuts them: from one three-byte start code to the next.
    size_t at = 0;
    auto send = [&](size_t end) {
      ax::NodeFrame f;
      f.Type = ax::NodeFrameBytes;
      f.Frame = &bytes[at];
      f.Size = static_cast<int>(end - at);
      EXPECT_FALSE(vdec::SendStream(0, f));
      at = end;
    };
    // Starts at 3 so that the start code at the head of the file does not cut off an empty or
    // one-byte piece. Where a later start code has four bytes, the cut falls after its first zero,
    // which then ends the piece before.
    for (size_t i = 3; i + 3 <= bytes.size(); ++i) {
      if (bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 1) send(i);
    }
    // No start code follows the last unit, so the rest of the file is sent here.
    send(bytes.size());
    // Sent to the SDK directly, because vdec::SendStream has no way to set the end flag.
    AX_VDEC_STREAM_T end{};  // the source's end: the frames held for reordering come out
    end.bEndOfStream = AX_TRUE;
    EXPECT_EQ(AX_VDEC_SendStream(0, &end, -1), 0);
  });
  std::vector<std::string> got;
  // Asks for exactly as many pictures as the clip holds; one more GetFrame could wait forever.
  for (int n = 0; n < kFrames; ++n) {
    ax::Result<AX_VIDEO_FRAME_INFO_T> info = vdec::GetFrame(0);
    ASSERT_TRUE(info.ok()) << info.error().str();
    const AX_VIDEO_FRAME_T& f = info->stVFrame;
    ASSERT_EQ(f.u32Width, static_cast<AX_U32>(kW));
    ASSERT_EQ(f.u32Height, static_cast<AX_U32>(kH));
    const auto* px = reinterpret_cast<const uint8_t*>(f.u64VirAddr[0]);
    std::vector<uint8_t> packed;
    // ffmpeg hashes rows without padding, so 320 bytes are taken from each row whatever the
    // stride. 240 luma rows and 120 chroma rows make 360, or 115200 bytes, read as one run because
    // the chroma follows the luma.
    for (int y = 0; y < kH * 3 / 2; ++y)
      packed.insert(packed.end(), px + y * f.u32PicStride[0], px + y * f.u32PicStride[0] + kW);
    uint8_t md5[16];
    av_md5_sum(md5, packed.data(), static_cast<int>(packed.size()));
    char hex[33];
    // Each step writes two digits and a terminating zero that the next step overwrites; the last
    // one lands in hex[32].
    for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", md5[i]);
    got.emplace_back(hex);
    EXPECT_FALSE(vdec::ReleaseFrame(0, info.value()));
  }
  feeder.join();
  EXPECT_EQ(got, expected);
}

// The generator names the cases after their type, so they end in h264 and hevc instead of a
// number.
INSTANTIATE_TEST_SUITE_P(Codecs, VdecStream, ::testing::Values(Stream{"h264", "libx264"}, Stream{"hevc", "libx265"}),
                         [](const auto& info) { return std::string(info.param.type); });

TEST_F(Vdec, JpegDecodesWithin40DbOfFfmpeg) {
  const std::string path = testkit::Picture("320x240", "jpg", 3);
  ASSERT_FALSE(path.empty());
  const std::string raw = Tool({"ffmpeg", "-v", "error", "-i", path, "-f", "rawvideo", "-pix_fmt", "nv12", "-"});
  ASSERT_EQ(raw.size(), static_cast<size_t>(kW * kH * 3 / 2));
  const std::vector<uint8_t> jpeg = ReadFile(path);

  ax::Cmm in, out;
  ASSERT_EQ(AX_SYS_MemAlloc(&in.PhyAddr, &in.VirAddr, jpeg.size(), 128, nullptr), 0);
  std::memcpy(in.VirAddr, jpeg.data(), jpeg.size());
  // 320 is already a multiple of 64, while 240 becomes 256. The buffer is therefore 320 * 256 * 3
  // / 2 = 122880 bytes, more than the 115200 of the bare picture.
  const int fw = 320, fh = 256;  // the sizes rounded up to multiples of 64
  out.Size = fw * fh * 3 / 2;
  ASSERT_EQ(AX_SYS_MemAlloc(&out.PhyAddr, &out.VirAddr, out.Size, 128, nullptr), 0);
  ax::NodeFrame src, dst;
  src.Type = dst.Type = ax::NodeFrameCmm;
  src.Frame = &in;
  src.Size = static_cast<int>(jpeg.size());
  dst.Frame = &out;
  // These two sizes tell DecodeOneJpegFrame where the luma ends, here at 81920.
  dst.FrameWidth = fw;
  dst.FrameHeight = fh;
  ASSERT_FALSE(vdec::DecodeOneJpegFrame(src, dst));
  EXPECT_EQ(dst.Format, ax::AX_FORMAT_YUV420_SEMIPLANAR);
  ASSERT_EQ(dst.Stride, 320);
  const auto* px = static_cast<const uint8_t*>(out.VirAddr);
  double se = 0;
  for (int i = 0; i < kW * kH; ++i) se += std::pow(px[i] - static_cast<uint8_t>(raw[i]), 2);
  // The chroma offsets differ: 81920 in the decoded buffer with its 16 extra rows, 76800 in
  // ffmpeg's packed output. Rows need no separate handling because the stride equals the width of
  // 320.
  for (int i = 0; i < kW * kH / 2; ++i) se += std::pow(px[fw * fh + i] - static_cast<uint8_t>(raw[kW * kH + i]), 2);
  // Over 115200 samples, 40 dB means a mean squared error of about 6.5 (65025 / 10000).
  const double psnr = 10 * std::log10(255.0 * 255.0 / (se / (kW * kH * 3 / 2)));
  EXPECT_GT(psnr, 40.0);

  // A destination too small for the picture is refused.
  dst.FrameHeight = 200;
  // 320 x 200 leaves 64000 bytes for luma where the picture needs 76800.
  EXPECT_EQ(vdec::DecodeOneJpegFrame(src, dst).str(), "VDEC 0x8008000A");
  AX_SYS_MemFree(in.PhyAddr, in.VirAddr);
  AX_SYS_MemFree(out.PhyAddr, out.VirAddr);
}

TEST_F(Vdec, TypeTextsChooseThePayloadAndTheStreamBuffer) {
  for (const char* t : {"avc", "h264", "hevc", "h265", "jpeg", "mjpeg"}) EXPECT_TRUE(vdec::PayloadOf(t).ok()) << t;
  EXPECT_EQ(vdec::PayloadOf("hevc").value(), PT_H265);
  // Type texts are case-sensitive, and the refusal comes before any group is created, so group 0
  // is still free for the next line.
  EXPECT_EQ(vdec::CreateChn(0, "H264", 1920, 1080).str(), "not support type");
  ASSERT_FALSE(vdec::CreateChn(0, "avc", 1920, 1080));
  ASSERT_FALSE(vdec::CreateChn(1, "h265", 1920, 1080));
  AX_VDEC_GRP_ATTR_T a{};
  ASSERT_EQ(AX_VDEC_GetGrpAttr(0, &a), 0);
  EXPECT_EQ(a.u32StreamBufSize, 3655712u);
  EXPECT_EQ(a.u32FrameBufCnt, 10u);
  EXPECT_EQ(a.enLinkMode, 1);
  ASSERT_EQ(AX_VDEC_GetGrpAttr(1, &a), 0);
  EXPECT_EQ(a.u32StreamBufSize, 0u);  // the SDK's default buffer then
  // SetSize goes through a read of the group's attributes, which is why the failure injected below
  // into that read makes it stop.
  ASSERT_FALSE(vdec::SetSize(1, 1280, 720));
  ASSERT_EQ(AX_VDEC_GetGrpAttr(1, &a), 0);
  EXPECT_EQ(a.u32PicWidth, 1280u);
  AX_TEST_InjectFailure("AX_VDEC_GetGrpAttr", 0x80080013);
  AX_TEST_ClearCallLog();
  EXPECT_EQ(vdec::SetSize(1, 640, 480).str(), "VDEC 0x80080013");
  EXPECT_EQ(AX_TEST_CallLog(), (std::vector<std::string>{"AX_VDEC_GetGrpAttr"}));  // nothing written
}

}  // namespace
