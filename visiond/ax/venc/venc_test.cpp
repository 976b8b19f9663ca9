// The encoder wrapper over the stand-in SDK, checked with ffprobe and exiftool: ten seconds of
// H.264 and H.265 at 1280 x 720 (codec, size, a key frame every GOP and after RequestIDR,
// parameter sets before each IDR, the mean bit rate against the CBR target, the NAL unit lists
// against a start-code scan), live changes, a refused change, JPEG pictures, and the tables
// that fill the channel attribute.
#include "visiond/ax/venc/venc.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "ax_sys_api.h"
#include "ax_test.h"
#include "testing/pictures.h"
#include "testing/run.h"
#include "testing/temp_dir.h"

namespace {

constexpr int kW = 1280, kH = 720;

// Every start code of an Annex-B stream, written apart from the SDK's own scanner: the start of
// each unit (its zero in front of 00 00 01 when there is one) and the unit's type byte.
struct Unit {
  int offset;
  int length;
  int header;
};
std::vector<Unit> ScanStartCodes(const uint8_t* d, int n) {
  std::vector<int> starts, headers;
  for (int i = 0; i + 2 < n; ++i) {
    if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) {
      starts.push_back(i > 0 && d[i - 1] == 0 ? i - 1 : i);
      headers.push_back(i + 3);
      i += 2;
    }
  }
  std::vector<Unit> units;
  for (size_t k = 0; k < starts.size(); ++k) {
    const int end = k + 1 < starts.size() ? starts[k + 1] : n;
    units.push_back({starts[k], end - starts[k], headers[k] < n ? d[headers[k]] : -1});
  }
  return units;
}

std::string Probe(const std::vector<std::string>& args) {
  const testkit::RunResult r = testkit::Run(args);
  EXPECT_EQ(r.status, 0) << args[0] << ": " << r.err;
  return r.out;
}

// A textured scene moving a few pixels a picture, in NV12 on a pool block.
class Source {
 public:
  Source(int w, int h) : w_(w), h_(h) {
    pool_ = testkit::pictures::Pool(static_cast<AX_U64>(w) * h * 3 / 2, 4);
    texture_.create(h + 256, w + 256, CV_8UC3);
    cv::RNG rng(7);
    rng.fill(texture_, cv::RNG::UNIFORM, 0, 256);
    cv::GaussianBlur(texture_, texture_, {0, 0}, 1.5);
  }

  // A frame to send; the block goes back with Done.
  ax::NodeFrame Next() {
    const int t = t_++;
    cv::Mat bgr = texture_(cv::Rect(t % 256, (t / 3) % 256, w_, h_)).clone();
    cv::circle(bgr, {(100 + 9 * t) % w_, h_ / 2}, h_ / 8, {30, 60, 230}, cv::FILLED);
    frame_ = testkit::pictures::Frame(pool_, bgr);
    ax::NodeFrame f;
    f.Type = ax::NodeFrameVideo;
    f.Frame = &frame_;
    f.Width = w_;
    f.Height = h_;
    return f;
  }
  void Done() { AX_POOL_ReleaseBlock(frame_.u32BlkId[0]); }

 private:
  int w_, h_, t_ = 0;
  AX_POOL pool_;
  cv::Mat texture_;
  AX_VIDEO_FRAME_T frame_{};
};

class Venc : public ::testing::Test {
 protected:
  void SetUp() override {
    AX_TEST_Reset();
    ASSERT_EQ(AX_SYS_Init(), 0);
    ASSERT_FALSE(venc::Init());
    ASSERT_TRUE(dir_.ok());
  }
  void TearDown() override {
    AX_TEST_Reset();
    EXPECT_EQ(AX_TEST_BlocksInUse(), 0u);
  }

  static ax::Config Cfg(const std::string& type, int kbps, int w = kW, int h = kH) {
    ax::Config c;
    c.Type = type;
    c.RcMode = "cbr";
    c.Bitrate = kbps;
    c.Framerate = 30;
    c.Width = w;
    c.Height = h;
    return c;
  }

  // Sends a picture and takes its packet.
  venc::Packet EncodeOne(int chn, Source& src, std::vector<uint8_t>& buf) {
    EXPECT_FALSE(venc::SendFrame(chn, src.Next()));
    src.Done();
    ax::Result<venc::Packet> p = venc::GetStream(chn, buf);
    EXPECT_TRUE(p.ok()) << p.error().str();
    return p.ok() ? p.value() : venc::Packet{};
  }

  std::string Write(const std::string& name, const std::vector<uint8_t>& bytes) {
    const std::string path = (dir_.path() / name).string();
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return path;
  }

  testkit::TempDir dir_;
};

TEST_F(Venc, ConfigurationsFillTheChannelAttribute) {
  const AX_VENC_CHN_ATTR_T h264 = venc::ChnAttrOf(false, Cfg("h264", 10240));
  EXPECT_EQ(h264.stVencAttr.enType, PT_H264);
  EXPECT_EQ(h264.stVencAttr.enProfile, 11);
  EXPECT_EQ(h264.stVencAttr.enLevel, 52u);
  EXPECT_EQ(h264.stVencAttr.u32BufSize, 12441600u);
  EXPECT_EQ(h264.stRcAttr.enRcMode, 1);
  EXPECT_EQ(h264.stRcAttr.s32FirstFrameStartQp, -1);
  const std::vector<AX_S32> words(h264.stRcAttr.uBlock.as32Words, h264.stRcAttr.uBlock.as32Words + 15);
  EXPECT_EQ(words, (std::vector<AX_S32>{60, 0, 30, 30, 10240, 51, 10, 51, 10, 0, 0, -2, 0, 0, 0}));

  ax::Config vbr = Cfg("h265", 4000);
  vbr.RcMode = "vbr";
  vbr.Framerate = 25;
  const AX_VENC_CHN_ATTR_T h265 = venc::ChnAttrOf(true, vbr);
  EXPECT_EQ(h265.stVencAttr.enType, PT_H265);
  EXPECT_EQ(h265.stVencAttr.enLevel, 180u);
  EXPECT_EQ(h265.stVencAttr.enLinkMode, AX_LINK_MODE);
  EXPECT_EQ(h265.stRcAttr.enRcMode, 12);
  const std::vector<AX_S32> vbrWords(h265.stRcAttr.uBlock.as32Words, h265.stRcAttr.uBlock.as32Words + 11);
  EXPECT_EQ(vbrWords, (std::vector<AX_S32>{50, 0, 30, 25, 4000, 42, 10, 51, 24, -2, 0}));

  EXPECT_EQ(venc::PayloadOf("jpeg"), PT_JPEG);
  EXPECT_EQ(venc::PayloadOf("mjpeg"), PT_MJPEG);
  EXPECT_EQ(venc::PayloadOf("hevc"), PT_H265);
  EXPECT_EQ(venc::RcModeOf(PT_JPEG, "vbr"), AX_VENC_RC_MODE_H265CBR);
  EXPECT_EQ(venc::RcModeOf(PT_MJPEG, "cbr"), AX_VENC_RC_MODE_MJPEGCBR);
  const AX_VENC_RC_BLOCK_U block = venc::ModeBlock(AX_VENC_RC_MODE_MJPEGVBR, 15, 800, 15);
  const std::vector<AX_S32> mjpeg(block.as32Words, block.as32Words + 7);
  EXPECT_EQ(mjpeg, (std::vector<AX_S32>{1, 15, 15, 800, 51, 22, 0}));
}

TEST_F(Venc, RateChangesWriteTheWordsOfTheirMode) {
  ASSERT_FALSE(venc::CreateChn(0, false, Cfg("jpeg", 10240, 640, 480)));
  ASSERT_FALSE(venc::SetBitrate(0, {}, 777));
  AX_VENC_RC_PARAM_T rc{};
  ASSERT_EQ(AX_VENC_GetRcParam(0, &rc), 0);
  EXPECT_EQ(rc.uBlock.as32Words[4], 777);
  ASSERT_FALSE(venc::CreateChn(1, false, Cfg("mjpeg", 10240, 640, 480)));
  ASSERT_FALSE(venc::SetFps(1, {}, 12));
  ASSERT_EQ(AX_VENC_GetRcParam(1, &rc), 0);
  EXPECT_EQ(rc.uBlock.as32Words[2], 12);
  // "hevc" makes an H.265 channel, yet the rate control of that configuration is mode 11.
  ax::Config hevc = Cfg("hevc", 1000, 640, 480);
  ASSERT_FALSE(venc::CreateChn(2, false, hevc));
  ASSERT_FALSE(venc::SetRc(2, hevc, "vbr"));
  ASSERT_EQ(AX_VENC_GetRcParam(2, &rc), 0);
  EXPECT_EQ(rc.enRcMode, AX_VENC_RC_MODE_H265CBR);
  // The current size answers at once, without stopping the channel.
  AX_TEST_ClearCallLog();
  EXPECT_FALSE(venc::SetSize(2, 640, 480));
  EXPECT_EQ(AX_TEST_CallLog(), (std::vector<std::string>{"AX_VENC_GetChnAttr"}));
}

struct Stream {
  const char* type;
  const char* codec;  // as ffprobe names it
  std::set<int> paramSets;
  bool h265;
};

class VencStream : public Venc, public ::testing::WithParamInterface<Stream> {};

TEST_P(VencStream, TenSecondsMeetTheGopTheIdrRequestAndTheBitRate) {
  const Stream s = GetParam();
  constexpr int kPictures = 300, kGop = 60, kRequestAt = 100, kKbps = 1500;
  ASSERT_FALSE(venc::CreateChn(0, false, Cfg(s.type, kKbps)));
  ASSERT_FALSE(venc::StartRecvFrame(0, -1));
  Source src(kW, kH);
  std::vector<uint8_t> buf(1 << 20), all;
  std::vector<int> keys;
  uint64_t lastPts = 0;
  for (int t = 0; t < kPictures; ++t) {
    if (t == kRequestAt) venc::RequestIDR(0);
    const venc::Packet p = EncodeOne(0, src, buf);
    ASSERT_GT(p.Len, 0);
    EXPECT_GE(p.PTS, lastPts);
    lastPts = p.PTS;
    // The NAL unit lists are the first units of a start-code scan.
    const std::vector<Unit> units = ScanStartCodes(buf.data(), p.Len);
    ASSERT_EQ(p.Offsets.size(), std::min<size_t>(5, units.size()));
    ASSERT_EQ(p.Lens.size(), p.Offsets.size());
    for (size_t i = 0; i < p.Offsets.size(); ++i) {
      EXPECT_EQ(p.Offsets[i], units[i].offset);
      EXPECT_EQ(p.Lens[i], units[i].length);
    }
    if (p.Keyframe) {
      keys.push_back(t);
      std::set<int> before;  // parameter sets ahead of the first slice
      for (const Unit& u : units) {
        const int type = s.h265 ? (u.header >> 1) & 0x3F : u.header & 0x1F;
        if (s.h265 ? type < 32 : type == 5) break;
        before.insert(type);
      }
      for (int ps : s.paramSets) EXPECT_TRUE(before.count(ps)) << "no unit " << ps << " before the IDR at " << t;
    }
    all.insert(all.end(), buf.begin(), buf.begin() + p.Len);
  }
  const std::chrono::microseconds now =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch());
  EXPECT_NEAR(static_cast<double>(lastPts), static_cast<double>(now.count()), 5e6);  // monotonic, not the epoch
  EXPECT_EQ(keys,
            (std::vector<int>{0, 60, kRequestAt, kRequestAt + kGop, kRequestAt + 2 * kGop, kRequestAt + 3 * kGop}));
  const double kbps = all.size() * 8.0 / (kPictures / 30.0) / 1000.0;
  EXPECT_NEAR(kbps, kKbps, kKbps * 0.15);

  const std::string path = Write(std::string("ten_seconds.") + s.type, all);
  const std::string stream = Probe({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                    "stream=codec_name,width,height", "-of", "csv=p=0", path});
  EXPECT_EQ(stream, std::string(s.codec) + ",1280,720\n");
  const std::string frames =
      Probe({"ffprobe", "-v", "error", "-show_entries", "frame=key_frame", "-of", "default=nw=1", path});
  std::vector<int> probedKeys;
  std::istringstream lines(frames);
  int n = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("key_frame=", 0) != 0) continue;  // side data of the encoder's SEI
    if (line == "key_frame=1") probedKeys.push_back(n);
    ++n;
  }
  EXPECT_EQ(n, kPictures);
  EXPECT_EQ(probedKeys, keys);
}

INSTANTIATE_TEST_SUITE_P(Codecs, VencStream,
                         ::testing::Values(Stream{"h264", "h264", {7, 8}, false},
                                           Stream{"h265", "hevc", {32, 33, 34}, true}),
                         [](const auto& info) { return std::string(info.param.type); });

TEST_F(Venc, LiveChangesShowInTheStreamAndARefusedOneAnswersItsError) {
  constexpr int kSmallW = 640, kSmallH = 360;
  ax::Config cfg = Cfg("h264", 2000, kSmallW, kSmallH);
  ASSERT_FALSE(venc::CreateChn(0, false, cfg));
  ASSERT_FALSE(venc::StartRecvFrame(0, -1));
  Source small(kSmallW, kSmallH);
  std::vector<uint8_t> buf(16);  // shorter than any packet: replaced by one of its length
  auto run = [&](Source& src, int pictures, std::vector<uint8_t>* bytes) {
    for (int t = 0; t < pictures; ++t) {
      const venc::Packet p = EncodeOne(0, src, buf);
      EXPECT_EQ(static_cast<int>(buf.size()), std::max<int>(p.Len, buf.size()));
      bytes->insert(bytes->end(), buf.begin(), buf.begin() + p.Len);
    }
  };
  std::vector<uint8_t> before, lower;
  run(small, 60, &before);
  ASSERT_FALSE(venc::SetBitrate(0, cfg, 400));
  run(small, 60, &lower);
  EXPECT_LT(lower.size(), before.size() * 0.5);

  // Frame rate: pictures still arrive at the source's 30 a second, half of them are kept.
  ASSERT_FALSE(venc::SetFps(0, cfg, 15));
  int packets = 0;
  std::thread reader([&] {
    AX_VENC_STREAM_T st{};
    // The five kept ones may come slowly on a busy machine; then a short look finds no sixth.
    for (int wait : {30000, 30000, 30000, 30000, 30000, 2000}) {
      if (AX_VENC_GetStream(0, &st, wait) != 0) break;
      ++packets;
      AX_VENC_ReleaseStream(0, &st);
    }
  });
  for (int t = 0; t < 10; ++t) {
    EXPECT_FALSE(venc::SendFrame(0, small.Next()));
    small.Done();
  }
  reader.join();
  EXPECT_EQ(packets, 5);
  ASSERT_FALSE(venc::SetFps(0, cfg, 30));

  // Size and codec.
  ASSERT_FALSE(venc::SetSize(0, kW, kH));
  Source big(kW, kH);
  std::vector<uint8_t> resized;
  run(big, 5, &resized);
  EXPECT_EQ(Probe({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name,width,height", "-of", "csv=p=0",
                   Write("resized.h264", resized)}),
            "h264,1280,720\n");
  ASSERT_FALSE(venc::SetType(0, cfg, "h265"));
  std::vector<uint8_t> hevc;
  run(big, 5, &hevc);
  EXPECT_EQ(Probe({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name,width,height", "-of", "csv=p=0",
                   Write("changed.h265", hevc)}),
            "hevc,1280,720\n");

  // Refused changes answer the encoder's error and leave the channel as it was, receiving.
  struct Refused {
    const char* what;
    std::function<ax::Error()> change;
  };
  const Refused refusals[] = {
      {"larger than the largest size", [] { return venc::SetSize(0, 4096, 2160); }},
      {"no size", [] { return venc::SetSize(0, 0, 0); }},
      {"an odd size", [] { return venc::SetSize(0, 641, 361); }},
      {"bit rate 0", [&] { return venc::SetBitrate(0, cfg, 0); }},
      {"a negative bit rate", [&] { return venc::SetBitrate(0, cfg, -5); }},
      {"frame rate 0", [&] { return venc::SetFps(0, cfg, 0); }},
  };
  for (const Refused& r : refusals) {
    EXPECT_EQ(r.change().str(), "VENC 0x8007000A") << r.what;
    std::vector<uint8_t> still;
    venc::RequestIDR(0);  // parameter sets for ffprobe
    run(big, 2, &still);
    EXPECT_EQ(Probe({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name,width,height", "-of", "csv=p=0",
                     Write("still.h265", still)}),
              "hevc,1280,720\n")
        << r.what;
  }
}

TEST_F(Venc, JpegChannelGivesPicturesThatFfprobeAndExiftoolRead) {
  ASSERT_FALSE(venc::CreateChn(0, false, Cfg("jpeg", 10240, kW, kH)));
  ASSERT_FALSE(venc::StartRecvFrame(0, -1));
  Source src(kW, kH);
  std::vector<uint8_t> buf(1 << 20);
  const venc::Packet p = EncodeOne(0, src, buf);
  EXPECT_TRUE(p.Keyframe);
  EXPECT_TRUE(p.Offsets.empty());
  const std::string path = Write("photo.jpg", std::vector<uint8_t>(buf.begin(), buf.begin() + p.Len));
  EXPECT_EQ(
      Probe({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name,width,height", "-of", "csv=p=0", path}),
      "mjpeg,1280,720\n");
  const std::string exif = Probe({"exiftool", "-s3", "-FileType", "-ImageWidth", "-ImageHeight", path});
  EXPECT_EQ(exif, "JPEG\n1280\n720\n");
}

}  // namespace
