// The source processor behind a real sensor input (vin://imx415 on the stand-in SDK and driver),
// as a pipeline builds it: Vin => SrcProcessorIvps => Ivps, both links in hardware. Frames are
// saved as PNG under vin_frames/ for a look.
#include "visiond/flow/node/src_processor_ivps.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cinttypes>
#include <cstdlib>
#include <regex>
#include <thread>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "ax_test.h"
#include "testing/clips.h"
#include "testing/pictures.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"
#include "visiond/ax/pool/pool.h"
#include "visiond/ax/sys/views.h"
#include "visiond/flow/flow.h"
#include "visiond/testing/id_sets.h"

namespace {

using namespace std::chrono_literals;

constexpr int kW = 320, kH = 240;
const std::string kFrameDir = "vin_frames/";

// A frame of the pipeline: its NV12 planes and its colours.
struct Shot {
  cv::Mat y, uv, bgr;
};

struct Chain {
  std::unique_ptr<node::Vin> vin;
  std::unique_ptr<node::SrcProcessorIvps> src;
  std::unique_ptr<node::Ivps> out;

  // The next frame behind the source processor.
  Shot Grab() {
    node::FrameResult got = out->GetFrameTimeout(30000);
    EXPECT_TRUE(got.frame) << got.err.str();
    if (!got.frame) return {};
    const AX_VIDEO_FRAME_T* f = sys::VideoFrameOf(*got.frame);
    const auto* data = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(f->u64VirAddr[0]));
    const int stride = static_cast<int>(f->u32PicStride[0]);
    Shot s;
    s.y = cv::Mat(kH, kW, CV_8UC1, const_cast<uint8_t*>(data), stride).clone();
    s.uv = cv::Mat(kH / 2, kW / 2, CV_8UC2, const_cast<uint8_t*>(data) + stride * kH, stride).clone();
    cv::cvtColorTwoPlane(s.y, s.uv, s.bgr, cv::COLOR_YUV2BGR_NV12);
    EXPECT_FALSE(out->ReleaseFrame(*got.frame));
    return s;
  }

  // Frames until one satisfies `ok` (frames made before a change are still on their way).
  template <class Pred>
  Shot GrabUntil(Pred ok, int frames = 40) {
    Shot s;
    for (int i = 0; i < frames; ++i) {
      s = Grab();
      if (s.bgr.empty() || ok(s)) return s;
    }
    return s;
  }

  ~Chain() {
    src.reset();  // its report producers first
    if (out) out->Destory();
    if (vin) vin->Destory();
  }
};

void Save(const std::string& name, const cv::Mat& bgr) {
  mkdir(kFrameDir.c_str(), 0755);
  cv::imwrite(kFrameDir + name + ".png", bgr);
}

// A short lossless video of one picture, made by ffmpeg, optionally through one of its filters.
std::string VideoOf(const cv::Mat& bgr, const std::string& name, const std::string& filter = "") {
  static const testkit::TempDir videos("videos");
  const std::string png = videos.file(name + ".png"), mkv = videos.file(name + ".mkv");
  cv::imwrite(png, bgr);
  const bool made = testkit::MakeClip({.rate = 0,
                                       .input = {"-loop", "1", "-i", png},
                                       .frames = 5,
                                       .filter = filter,
                                       .codec = "ffv1",
                                       .ext = "mkv",
                                       .preset = "",
                                       .gop = 0,
                                       .bframes = -1},
                                      mkv);
  return made ? mkv : "";
}

// Fine texture with edges: what focus shows on.
cv::Mat Texture() {
  cv::Mat bgr(480, 640, CV_8UC3);
  cv::RNG rng(7);
  rng.fill(bgr, cv::RNG::UNIFORM, 0, 256);
  for (int x = 0; x < 640; x += 16) cv::line(bgr, {x, 0}, {x, 479}, cv::Scalar(255, 255, 255), 2);
  return bgr;
}

class SrcProcessor : public ::testing::Test {
 protected:
  visiond::testing::IdSetsScope ids_;  // first: given back after everything else

  void SetUp() override {
    AX_TEST_Reset();
    ASSERT_FALSE(flow::Init());
    unsetenv("PAYLOAD_SENSOR_SOURCE");
  }
  void TearDown() override {
    unsetenv("PAYLOAD_SENSOR_SOURCE");
    AX_TEST_Reset();
  }

  // vin://imx415 at kW x kH as a pipeline builds it, the source from `file` (empty: the scene).
  static std::unique_ptr<Chain> Build(const std::string& file = "") {
    if (file.empty()) {
      unsetenv("PAYLOAD_SENSOR_SOURCE");
    } else {
      setenv("PAYLOAD_SENSOR_SOURCE", file.c_str(), 1);
    }
    auto c = std::make_unique<Chain>();
    sensor::Made sns = sensor::New("imx415", [](sensor::Option& o) {
      o.Width = kW;
      o.Height = kH;
    });
    EXPECT_FALSE(sns.err);
    ax::Result<std::unique_ptr<node::Vin>> vin = node::NewVin(sns.sensor, "");
    EXPECT_TRUE(vin.ok()) << vin.error().str();
    if (!vin.ok()) return nullptr;
    c->vin = std::move(*vin);
    ax::PoolConfig pool{
        .Width = kW, .WidthStride = 320, .Height = kH, .BlkCnt = 6, .PixelFmt = ax::AX_FORMAT_YUV420_SEMIPLANAR};
    EXPECT_TRUE(pool::CreatePool(pool).ok());
    node::SrcProcessorIvpsMade src = node::NewSrcProcessorIvps(*c->vin, kW, kH, {0, 0, 0, 0, 0, 0}, pool.PoolId, false);
    EXPECT_FALSE(src.err) << src.err.str();
    c->src = std::move(src.node);
    EXPECT_FALSE(c->src->NightMode(false));
    EXPECT_FALSE(c->src->UpsideDown(false));
    EXPECT_FALSE(c->src->Dewarp(false));
    EXPECT_FALSE(c->src->Zoom(1.0));
    ax::Result<std::unique_ptr<node::Ivps>> out = node::NewIvps(kW, kH, ax::AX_FORMAT_YUV420_SEMIPLANAR, 2, -1);
    EXPECT_TRUE(out.ok());
    c->out = std::move(*out);
    EXPECT_FALSE(flow::Link(*c->vin, *c->src, true));
    EXPECT_FALSE(flow::Link(*c->src, *c->out, true));
    return c;
  }
};

double MeanAbsDiff(const cv::Mat& a, const cv::Mat& b) {
  cv::Mat d;
  cv::absdiff(a, b, d);
  return cv::mean(d)[0];
}

int ChromaSpread(const cv::Mat& uv) {
  double lo = 0, hi = 0;
  cv::minMaxLoc(uv.reshape(1), &lo, &hi);
  return static_cast<int>(std::max(128 - lo, hi - 128));
}

TEST_F(SrcProcessor, TheSensorsSceneMovesAndNightModeMakesItGrey) {
  std::unique_ptr<Chain> c = Build();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->src->Label(), "SrcProcessorIvps");
  EXPECT_EQ(c->src->GetModId(), ax::AX_ID_IVPS);
  const Shot a = c->Grab();
  ASSERT_FALSE(a.bgr.empty());
  const cv::Rect belowCounter(0, kH / 4, kW, kH * 3 / 4);
  // A later picture, however many the sensor takes to move the scene on a loaded machine.
  const Shot b = c->GrabUntil([&](const Shot& s) { return MeanAbsDiff(a.y(belowCounter), s.y(belowCounter)) > 0.5; });
  Save("scene_a", a.bgr);
  Save("scene_b", b.bgr);
  EXPECT_GT(MeanAbsDiff(a.y(belowCounter), b.y(belowCounter)), 0.5);  // ground and vehicles moved
  EXPECT_GT(ChromaSpread(a.uv), 20);                                  // in colour

  ASSERT_FALSE(c->src->NightMode(true));
  const Shot night = c->GrabUntil([](const Shot& s) { return ChromaSpread(s.uv) <= 1; });
  Save("scene_night", night.bgr);
  EXPECT_LE(ChromaSpread(night.uv), 1);
  ASSERT_FALSE(c->src->NightMode(false));
  EXPECT_GT(ChromaSpread(c->GrabUntil([](const Shot& s) { return ChromaSpread(s.uv) > 20; }).uv), 20);

  ax::Result<int> temp = c->src->GetSnsTemp();
  ASSERT_TRUE(temp.ok());
  EXPECT_GT(*temp, 0);
  EXPECT_FALSE(c->src->SetFramerate(25));
  EXPECT_FALSE(c->src->SetIntegrationTime(20));
  EXPECT_FALSE(c->src->SetFixFramerateMode(0));
  EXPECT_EQ(*c->src->GetFixFramerateMode(), 0);
}

TEST_F(SrcProcessor, UpsideDownTurnsTheSensorAndZoomShowsTheCentreScaledUp) {
  const std::string file = VideoOf(testkit::pictures::Scene(640, 480), "still");
  if (file.empty()) GTEST_SKIP() << "ffmpeg is not available";
  std::unique_ptr<Chain> c = Build(file);
  ASSERT_TRUE(c);
  const Shot upright = c->GrabUntil([](const Shot&) { return true; }, 1);
  ASSERT_FALSE(upright.bgr.empty());
  Save("still", upright.bgr);

  cv::Mat turned;
  cv::rotate(upright.bgr, turned, cv::ROTATE_180);
  ASSERT_FALSE(c->src->UpsideDown(true));
  const Shot down = c->GrabUntil([&](const Shot& s) { return cv::PSNR(s.bgr, turned) >= 35; });
  Save("still_upside_down", down.bgr);
  EXPECT_GE(cv::PSNR(down.bgr, turned), 35);
  ASSERT_FALSE(c->src->UpsideDown(false));
  c->GrabUntil([&](const Shot& s) { return cv::PSNR(s.bgr, upright.bgr) >= 35; });

  // Zoom 2: the centre half in width and height, scaled back to the full size.
  cv::Mat reference;
  cv::resize(upright.bgr(cv::Rect(kW / 4, kH / 4, kW / 2, kH / 2)), reference, cv::Size(kW, kH), 0, 0,
             cv::INTER_LINEAR);
  Save("still_zoom2_opencv", reference);
  ASSERT_FALSE(c->src->Zoom(2.0));
  const Shot zoomed = c->GrabUntil([&](const Shot& s) { return cv::PSNR(s.bgr, reference) >= 35; });
  Save("still_zoom2", zoomed.bgr);
  EXPECT_GE(cv::PSNR(zoomed.bgr, reference), 35);
  ASSERT_FALSE(c->src->Zoom(0.5));  // 1 or less: off
  const Shot whole = c->GrabUntil([&](const Shot& s) { return cv::PSNR(s.bgr, upright.bgr) >= 35; });
  EXPECT_GE(cv::PSNR(whole.bgr, upright.bgr), 35);
}

// The queue of a test that reads: room for what a reader on a loaded machine may fall behind by,
// since a queue without room ends its producer at the first item offered while the reader is not
// inside its wait. The API's queues have none; that end is checked with one below.
std::shared_ptr<node::TextQueue> ReaderQueue() { return std::make_shared<node::TextQueue>(64); }

// Reads one item of the queue, giving up after `wait`.
std::optional<std::string> Next(node::TextQueue& q, std::chrono::milliseconds wait = 10s) { return q.RecvFor(wait); }

// Waits until the queue is closed (what is left in it stays for its reader).
bool EndsSoon(node::TextQueue& q) {
  return testkit::WaitFor([&] { return q.Closed(); });
}

TEST_F(SrcProcessor, AeLinesComeAtTheAskedFrequencyUntilOneIsNotTaken) {
  std::unique_ptr<Chain> c = Build();
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->src->RegisterReportAE(std::make_shared<node::TextQueue>(0), 0));  // no frequency: refused
  auto q = ReaderQueue();
  // From before the registration: the producer runs from there and the queue holds what it
  // made while this thread waited for a core.
  const auto start = std::chrono::steady_clock::now();
  ASSERT_FALSE(c->src->RegisterReportAE(q, 10));
  const std::regex line("[0-9]+\n");
  // 20 lines, however long a loaded machine takes; at 10 a second, no faster than 19 periods
  // after the first (loosely).
  long lux = 0;
  for (int lines = 0; lines < 20; ++lines) {
    std::optional<std::string> item = Next(*q);
    ASSERT_TRUE(item) << "the AE stream ended early";
    EXPECT_TRUE(std::regex_match(*item, line)) << *item;
    lux = std::stol(*item);  // 0 until the ISP's first AE run
  }
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1300ms);
  // A lit scene, once the ISP has run AE (a loaded machine may make its first run late).
  EXPECT_TRUE(testkit::WaitFor([&] {
    if (std::optional<std::string> item = q->TryRecv()) {
      EXPECT_TRUE(std::regex_match(*item, line)) << *item;
      lux = std::stol(*item);
    }
    return lux > 1000;
  })) << lux;
  // Nobody reads any more: the producer ends at its first offer with no room and closes the queue.
  EXPECT_TRUE(EndsSoon(*q));
}

// V, H1, H2 of an AF report line.
std::array<uint64_t, 3> Af(const std::string& item) {
  std::array<uint64_t, 3> v{};
  EXPECT_EQ(std::sscanf(item.c_str(), "%" SCNu64 ",%" SCNu64 ",%" SCNu64 "\n", &v[0], &v[1], &v[2]), 3) << item;
  return v;
}

// The API's defaults for the picture size.
ax::Error RegisterDefaultAf(node::SrcProcessorIvps& src, const std::shared_ptr<node::TextQueue>& q, bool raw = false) {
  return src.RegisterReportAF(q, 10, kW / 8 * 2, kH / 8 * 2, kW / 2, kH / 2, 19, 11, raw);
}

TEST_F(SrcProcessor, AfAveragesDropOnABlurredSourceAndRawItemsHold24BytesAZone) {
  const std::string sharpFile = VideoOf(Texture(), "texture");
  const std::string blurredFile = VideoOf(Texture(), "texture_blurred", "gblur=sigma=6");
  if (sharpFile.empty() || blurredFile.empty()) GTEST_SKIP() << "ffmpeg is not available";
  std::unique_ptr<Chain> sharp = Build(sharpFile);
  std::unique_ptr<Chain> blurred = Build(blurredFile);
  ASSERT_TRUE(sharp && blurred);
  Save("texture", sharp->Grab().bgr);
  Save("texture_blurred", blurred->Grab().bgr);

  auto average = [&](Chain& c) {
    auto q = ReaderQueue();
    EXPECT_FALSE(RegisterDefaultAf(*c.src, q));
    std::array<uint64_t, 3> last{};
    for (int i = 0; i < 3; ++i) {
      std::optional<std::string> item = Next(*q);
      EXPECT_TRUE(item);
      if (item) last = Af(*item);
    }
    EXPECT_FALSE(c.src->UnRegisterReportAF(q));
    return last;
  };
  const std::array<uint64_t, 3> s = average(*sharp), b = average(*blurred);
  for (int k = 0; k < 3; ++k) {
    EXPECT_GT(s[k], 0u);
    EXPECT_LT(b[k] * 2, s[k]) << "filter " << k;
  }

  // Raw: 24 bytes per zone, 4 x 3 zones; the default 19 x 11 grid gives the 180 zones held.
  auto raw = ReaderQueue();
  ASSERT_FALSE(sharp->src->RegisterReportAF(raw, 10, 0, 0, kW, kH, 4, 3, true));
  std::optional<std::string> item = Next(*raw);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->size(), 4u * 3 * 24);
  auto full = ReaderQueue();
  ASSERT_FALSE(RegisterDefaultAf(*sharp->src, full, true));
  item = Next(*full);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->size(), 180u * 24);
}

TEST_F(SrcProcessor, ASecondAfRegistrationEndsTheFirstStreamOnly) {
  std::unique_ptr<Chain> c = Build();
  ASSERT_TRUE(c);
  auto first = ReaderQueue();
  ASSERT_FALSE(RegisterDefaultAf(*c->src, first));
  ASSERT_TRUE(Next(*first));
  auto second = ReaderQueue();
  ASSERT_FALSE(RegisterDefaultAf(*c->src, second));
  EXPECT_TRUE(EndsSoon(*first));
  ASSERT_TRUE(Next(*second));
  // The first stream's handler ending late withdraws nothing of the second's.
  EXPECT_FALSE(c->src->UnRegisterReportAF(first));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(Next(*second)) << i;
  EXPECT_FALSE(second->Closed());
  // Unregistering ends the registered stream.
  EXPECT_FALSE(c->src->UnRegisterReportAF());
  EXPECT_TRUE(EndsSoon(*second));

  // A stream nobody reads ends at its first item and its queue is closed.
  auto unread = std::make_shared<node::TextQueue>(0);
  ASSERT_FALSE(RegisterDefaultAf(*c->src, unread));
  EXPECT_TRUE(EndsSoon(*unread));
  // A grid the ISP cannot measure is refused at registration.
  EXPECT_TRUE(c->src->RegisterReportAF(std::make_shared<node::TextQueue>(0), 10, 0, 0, 40, 40, 19, 11, false));
  EXPECT_TRUE(c->src->RegisterReportAF(std::make_shared<node::TextQueue>(0), 10, 0, 0, kW, kH, 0, 11, false));
}

TEST_F(SrcProcessor, WithoutASensorTheGroupTurnsThePictureAndTheCaptureControlsAreNotSupported) {
  ax::Result<std::unique_ptr<node::Ivps>> source = node::NewIvps(kW, kH, ax::AX_FORMAT_YUV420_SEMIPLANAR, 0, -1);
  ASSERT_TRUE(source.ok());
  node::SrcProcessorIvpsMade src = node::NewSrcProcessorIvps(**source, kW, kH, {0, 0, 0, 0, 0, 0}, -1, false);
  ASSERT_FALSE(src.err) << src.err.str();
  node::SrcProcessorIvps& p = *src.node;
  EXPECT_EQ(p.NightMode(true).str(), "not support");  // the pipeline still builds: its caller ignores it
  EXPECT_EQ(p.SetFramerate(25).str(), "not support");
  EXPECT_EQ(p.SetIntegrationTime(20).str(), "not support");
  EXPECT_EQ(p.GetSnsTemp().error().str(), "not support");
  EXPECT_EQ(p.GetFixFramerateMode().error().str(), "not support");
  EXPECT_EQ(p.SetFixFramerateMode(1).str(), "not support");
  EXPECT_EQ(p.RegisterReportAE(std::make_shared<node::TextQueue>(0), 10).str(), "not support");
  EXPECT_EQ(RegisterDefaultAf(p, std::make_shared<node::TextQueue>(0)).str(), "not support");
  ASSERT_FALSE(p.Dewarp(false));
  ASSERT_FALSE(p.Zoom(1.0));

  ax::Result<std::unique_ptr<node::Ivps>> out = node::NewIvps(kW, kH, ax::AX_FORMAT_YUV420_SEMIPLANAR, 2, -1);
  ASSERT_TRUE(out.ok());
  ASSERT_FALSE(flow::Link(p, **out, true));
  // A picture dark on top and bright below comes out the other way round with filter 2 on.
  auto send = [&] {
    ax::Result<ax::NodeFrame> f = pool::GetVideoFrame(kW, kH, ax::AX_FORMAT_YUV420_SEMIPLANAR, -1);
    ASSERT_TRUE(f.ok());
    auto* d = static_cast<uint8_t*>(f->Blk.VirAddr);
    for (int y = 0; y < kH; ++y) std::memset(d + y * kW, y < kH / 2 ? 30 : 220, kW);
    std::memset(d + kW * kH, 128, kW * kH / 2);
    ASSERT_FALSE(p.SendFrame(*f));
    ASSERT_FALSE(pool::ReleaseBlock(f->Blk));
  };
  auto topLuma = [&] {
    node::FrameResult got = (*out)->GetFrameTimeout(30000);
    EXPECT_TRUE(got.frame) << got.err.str();
    if (!got.frame) return -1;
    const AX_VIDEO_FRAME_T* f = sys::VideoFrameOf(*got.frame);
    const int v = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(f->u64VirAddr[0]))[10 * kW + 10];
    EXPECT_FALSE((*out)->ReleaseFrame(*got.frame));
    return v;
  };
  ASSERT_FALSE(p.UpsideDown(true));
  send();
  EXPECT_EQ(topLuma(), 220);
  ASSERT_FALSE(p.UpsideDown(false));
  send();
  EXPECT_EQ(topLuma(), 30);
  (*out)->Destory();
  p.IvpsNode().Destory();
  (*source)->Destory();
}

}  // namespace
