/*
 * Runs the wrappers against the SDK with real pictures and compares the results with what OpenCV
 * makes of the same input. The usual path is a pool frame filled from a picture, sent to a group,
 * collected from output channel 0, converted to BGR and released. The fixture sets up system,
 * pools and IVPS in that order and checks after each test that no pool block is still in use.
 * Other tests look at call order, injected failures, bound groups, dropped frames and the lifetime
 * of shared blocks.
 */
#include "visiond/ax/ivps/ivps.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include <opencv2/imgcodecs.hpp>

#include "ax_test.h"
#include "testing/pictures.h"
#include "testing/wait.h"
#include "visiond/ax/pool/pool.h"
#include "visiond/ax/sys/sys.h"
#include "visiond/ax/sys/views.h"

namespace {

using testkit::pictures::FromNv12;
using testkit::pictures::Psnr;
using testkit::pictures::Scene;
using testkit::pictures::ToNv12;

constexpr int kWaitMs = 10000;  // generous: frames are processed on the group's worker
// Pictures count as equal from this value up, because scaling and colour conversion round
// differently in the two implementations. For 8-bit samples 35 dB is a mean squared error of about
// 20.6, or roughly 4.5 levels.
constexpr double kMinPsnrDb = 35.0;

// The helpers that return a value use EXPECT or ADD_FAILURE, since ASSERT only compiles in void
// functions. An ASSERT inside a void helper leaves that helper, not the test that called it.
class Ivps : public ::testing::Test {
 protected:
  void SetUp() override {
    // Clears what an earlier test may have left in the SDK, such as counters or injected failures,
    // before anything is initialised.
    AX_TEST_Reset();
    ASSERT_FALSE(sys::Init());
    // Common pools as start-up makes them, smaller: packed outputs larger than a private NV12
    // pool's blocks come from here, as do copies of frames outside the pools.
    ASSERT_FALSE(pool::SetConfig(1920, 1080));
    ASSERT_FALSE(pool::Init());
    ASSERT_FALSE(ivps::Init());
  }
  void TearDown() override {
    AX_IVPS_Deinit();  // stops every worker, giving back what the groups hold
    // A block that the test itself forgot to release shows up here, as stopping the groups gives
    // back only what they held.
    EXPECT_EQ(AX_TEST_BlocksInUse(), 0u);
    AX_TEST_Reset();
  }

  // A private NV12 pool for pictures up to w x h.
  int Pool(int w, int h, int blocks) {
    ax::PoolConfig c{
        .Width = w, .WidthStride = w, .Height = h, .BlkCnt = blocks, .PixelFmt = ax::AX_FORMAT_YUV420_SEMIPLANAR};
    ax::Result<int> id = pool::CreatePool(c);
    EXPECT_TRUE(id.ok());
    // On failure the answer is -1, which stands for the common pools, so the test continues but is
    // already marked as failed.
    return id.value_or(-1);
  }

  // A started group with output channel 0 enabled.
  void Group(int grp, int depth, int poolId) {
    // The group needs its pipeline attribute before it starts, and the channel is enabled last.
    // The default attribute leaves the filters off, so frames pass unchanged until a test
    // configures one.
    ASSERT_FALSE(ivps::CreateGroup(grp));
    ASSERT_FALSE(ivps::SetPipelineAttrDefault(grp, depth, poolId));
    ASSERT_FALSE(ivps::StartGroup(grp));
    ASSERT_FALSE(ivps::EnableChn(grp, 0));
  }

  // An NV12 pool frame holding the picture.
  ax::NodeFrame Frame(const cv::Mat& bgr, int poolId, uint64_t pts = 0) {
    // The caller owns the block of the returned frame and has to release it, normally right after
    // sending.
    ax::Result<ax::NodeFrame> f = pool::GetVideoFrame(bgr.cols, bgr.rows, ax::AX_FORMAT_YUV420_SEMIPLANAR, poolId);
    EXPECT_TRUE(f.ok()) << f.error().str();
    AX_VIDEO_FRAME_T* v = sys::VideoFrameOf(*f);
    // The conversion lays rows out by the frame's own stride, which may exceed the width, so one
    // memcpy fills both planes.
    const std::vector<uint8_t> nv12 = ToNv12(bgr, static_cast<int>(v->u32PicStride[0]));
    std::memcpy(f->Blk.VirAddr, nv12.data(), nv12.size());
    v->u64PTS = pts;
    return *f;
  }

  // Sends the frame through the group and answers its output as BGR.
  cv::Mat Through(int grp, const cv::Mat& bgr, int poolId, ivps::ChnFrame* info = nullptr) {
    // Order matters here: the picture is converted while the output block is still held, and the
    // block is released afterwards. An empty picture is returned if no frame arrives.
    ax::NodeFrame in = Frame(bgr, poolId);
    EXPECT_FALSE(ivps::SendFrame(grp, in));
    EXPECT_FALSE(pool::ReleaseBlock(in.Blk));  // the group keeps its own reference
    ax::Result<ivps::ChnFrame> out = ivps::GetChnFrameTimeout(grp, kWaitMs);
    if (!out.ok()) {
      ADD_FAILURE() << out.error().str();
      return {};
    }
    cv::Mat result = ToBgr(*out);
    // The copy in info outlives the release below, so callers may read its sizes and format but
    // not the pixels its addresses point to.
    if (info) *info = *out;
    EXPECT_FALSE(ivps::ReleaseChnFrame(grp, out->Frame));
    return result;
  }

  static cv::Mat ToBgr(const ivps::ChnFrame& c) {
    const AX_VIDEO_FRAME_T& f = c.Frame;
    auto* data = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(f.u64VirAddr[0]));
    const int stride = static_cast<int>(f.u32PicStride[0]);
    if (c.Format == ax::AX_FORMAT_YUV420_SEMIPLANAR) return FromNv12(data, c.Width, c.Height, stride);
    // This Mat only wraps the block's memory, with a row step of three bytes per stride pixel. The
    // conversion or the clone below gives the result its own memory, which keeps it valid after
    // the release.
    cv::Mat packed(c.Height, c.Width, CV_8UC3, data, static_cast<size_t>(stride) * 3);
    cv::Mat bgr;
    if (c.Format == ax::AX_FORMAT_RGB888) {
      cv::cvtColor(packed, bgr, cv::COLOR_RGB2BGR);
    } else {
      bgr = packed.clone();
    }
    return bgr;
  }

  // Group 0 of 640x480 with its region filter on, and a region attached to that filter.
  ax::Result<int> RegionOnGroup0(int poolId) {
    Group(0, 1, poolId);
    // Index 3 and id 0x11 name the same filter, the second one of output channel 0. Both calls
    // have to agree, or the region would hang on a filter that is off.
    if (ax::Error err = ivps::ConfigFilter(0, 3, "enable", {640, 480})) return err;
    ax::Result<int> h = ivps::RGNCreate();
    if (!h.ok()) return h;
    if (ax::Error err = ivps::RGNAttachToFilter(*h, 0, 0x11)) return err;
    return h;
  }

  // The scene as it comes back from NV12, the reference every result is compared with.
  static cv::Mat Reference(const cv::Mat& bgr) {
    // Going through NV12 loses colour detail by itself. Putting the reference through the same
    // loss keeps it from being counted against the group.
    const std::vector<uint8_t> nv12 = ToNv12(bgr, bgr.cols);
    return FromNv12(nv12.data(), bgr.cols, bgr.rows, bgr.cols);
  }
};

TEST_F(Ivps, SdkFailuresPrintTheStatusAsUnsignedHexWithoutLeadingZeros) {
  // The injected failure is used up by one call: Group below creates the same group without
  // trouble.
  AX_TEST_InjectFailure("AX_IVPS_CreateGrp", 5);
  EXPECT_EQ(ivps::CreateGroup(0).str(), "IVPS 0x5");
  Group(0, 1, -1);
  // As a signed 32-bit status this value is negative, so it shows that printing goes through an
  // unsigned type.
  AX_TEST_InjectFailure("AX_IVPS_GetChnFrame", 0x800D0127);
  ax::Result<ivps::ChnFrame> f = ivps::GetChnFrameTimeout(0, 0);
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error().str(), "IVPS 0x800D0127");
  AX_TEST_InjectFailure("AX_IVPS_RGN_Create", 1);
  ax::Result<int> h = ivps::RGNCreate();
  ASSERT_FALSE(h.ok());
  EXPECT_EQ(h.error().str(), "AX_IVPS_RGN_Create failed");
}

TEST_F(Ivps, ConfigFilterReadsWritesAndRestartsChannelZero) {
  Group(0, 1, -1);
  // Drops the calls that Group made, so that the log holds those of ConfigFilter alone.
  AX_TEST_ClearCallLog();
  ASSERT_FALSE(ivps::ConfigFilter(0, 3, "enable", {640, 480}));
  EXPECT_EQ(AX_TEST_CallLog(), (std::vector<std::string>{"AX_IVPS_GetPipelineAttr", "AX_IVPS_SetPipelineAttr",
                                                         "AX_IVPS_DisableChn", "AX_IVPS_EnableChn"}));
  AX_IVPS_PIPELINE_ATTR_T attr{};
  ASSERT_EQ(AX_IVPS_GetPipelineAttr(0, &attr), 0);
  EXPECT_TRUE(attr.tFilter[1][1].bEnable);
  EXPECT_EQ(attr.tFilter[1][1].nDstPicStride, 640u);
  // These three values came from SetPipelineAttrDefault and must survive the rewrite of the whole
  // attribute.
  EXPECT_EQ(attr.nOutChnNum, 1);
  EXPECT_EQ(attr.nOutFifoDepth[0], 1);
  EXPECT_EQ(attr.tFbInfo.PoolId, AX_INVALID_POOLID);

  // An unknown keyword changes nothing, but the attribute is still written back.
  AX_TEST_ClearCallLog();
  EXPECT_FALSE(ivps::ConfigFilter(0, 3, "sharpen", {1}));
  EXPECT_EQ(AX_TEST_CallLog().size(), 4u);

  // Rejections: a filter index outside 0 to 11 reads nothing; wrong arguments write nothing.
  AX_TEST_ClearCallLog();
  EXPECT_TRUE(ivps::ConfigFilter(0, 12, "enable"));
  EXPECT_TRUE(ivps::ConfigFilter(0, -1, "enable"));
  EXPECT_TRUE(AX_TEST_CallLog().empty());
  // "zoom" wants a double. The int is noticed after the attribute has been read and before it is
  // written, hence a single call in the log.
  EXPECT_TRUE(ivps::ConfigFilter(0, 3, "zoom", {2}));
  EXPECT_EQ(AX_TEST_CallLog(), std::vector<std::string>{"AX_IVPS_GetPipelineAttr"});

  // A failing EnableChn leaves the new attribute in place and channel 0 disabled.
  AX_TEST_InjectFailure("AX_IVPS_EnableChn", 0x800D0014);
  EXPECT_EQ(ivps::ConfigFilter(0, 2, "enable", {320, 240}).str(), "IVPS 0x800D0014");
  ASSERT_EQ(AX_IVPS_GetPipelineAttr(0, &attr), 0);
  EXPECT_TRUE(attr.tFilter[1][0].bEnable);
}

TEST_F(Ivps, GetChnFrameTimesOutWithoutInputAndReportsFrameSizes) {
  Group(0, 1, -1);
  const auto start = std::chrono::steady_clock::now();
  ax::Result<ivps::ChnFrame> none = ivps::GetChnFrameTimeout(0, 100);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().str(), "IVPS 0x800D0027");
  // Ten milliseconds of slack allow for timers that fire slightly early.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(90));

  // Format 65 at 640 x 640 (stride 640): 1,228,800 bytes.
  const int p = Pool(640, 640, 3);
  ASSERT_FALSE(ivps::ConfigFilter(0, 2, "enable", {640, 640}));
  ASSERT_FALSE(ivps::ConfigFilter(0, 2, "format", {ax::AX_FORMAT_BGR888}));
  ivps::ChnFrame info;
  Through(0, Scene(640, 480), p, &info);
  EXPECT_EQ(info.Format, ax::AX_FORMAT_BGR888);
  EXPECT_EQ(info.Width, 640);
  EXPECT_EQ(info.Height, 640);
  EXPECT_EQ(info.Size, 1228800);
}

TEST_F(Ivps, ScalesFourKToFullHdLikeOpenCv) {
  // Two blocks are enough: one for the input and one for the output, which is smaller and fits the
  // same block size.
  const int p = Pool(3840, 2160, 2);
  Group(0, 1, p);
  ASSERT_FALSE(ivps::ConfigFilter(0, 2, "enable", {1920, 1080}));
  const cv::Mat scene = Scene(3840, 2160);
  ivps::ChnFrame info;
  const cv::Mat out = Through(0, scene, p, &info);
  cv::Mat expect;
  // INTER_AREA averages the source pixels under each output pixel, a fair reference for halving
  // both sides.
  cv::resize(Reference(scene), expect, {1920, 1080}, 0, 0, cv::INTER_AREA);
  EXPECT_GE(Psnr(out, expect), kMinPsnrDb);
  EXPECT_EQ(info.Frame.u32PicStride[0], 1920u);
  EXPECT_EQ(info.Size, 1920 * 1080 * 3 / 2);
}

TEST_F(Ivps, CropsZoomsTurnsAndConvertsLikeOpenCv) {
  const int p = Pool(1280, 720, 3);
  const cv::Mat scene = Scene(1280, 720);
  const cv::Mat ref = Reference(scene);

  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::vector<ivps::FilterArg>>> keywords;
    cv::Mat expect;
  };
  cv::Mat mirrored, turned, clockwise;
  // In cv::flip the code 1 mirrors left to right, and -1 turns both axes, which equals a half
  // turn.
  cv::flip(ref, mirrored, 1);
  cv::flip(ref, turned, -1);
  cv::rotate(ref, clockwise, cv::ROTATE_90_CLOCKWISE);
  // The size given to "enable" is that of the output, so the quarter turn asks for 720 x 1280. An
  // empty expected picture stands for the zoom result, which the loop works out.
  const Case cases[] = {
      {"crop", {{"enable", {640, 360}}, {"crop", {200, 100, 640, 360}}}, ref(cv::Rect(200, 100, 640, 360)).clone()},
      {"to BGR", {{"enable", {1280, 720}}, {"format", {ax::AX_FORMAT_BGR888}}}, ref},
      {"to RGB", {{"enable", {1280, 720}}, {"format", {ax::AX_FORMAT_RGB888}}}, ref},
      {"mirror", {{"enable", {1280, 720}}, {"mirror", {true}}}, mirrored},
      {"turned", {{"enable", {1280, 720}}, {"mirror", {true}}, {"flip", {true}}}, turned},
      {"zoom", {{"enable", {1280, 720}}, {"zoom", {2.0}}}, cv::Mat()},
      // The geometric engine's perspective zoom shows the same centred half.
      {"perspective zoom", {{"enable", {1280, 720}}, {"engine", {2}}, {"zoom", {2.0}}}, cv::Mat()},
      {"turned a quarter", {{"enable", {720, 1280}}, {"rotation", {AX_IVPS_ROTATION_90}}}, clockwise},
  };
  int grp = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Group(grp, 1, p);
    for (const auto& [keyword, args] : c.keywords) ASSERT_FALSE(ivps::ConfigFilter(grp, 2, keyword, args));
    const cv::Mat out = Through(grp, scene, p);
    cv::Mat expect = c.expect;
    // A zoom of 2 shows half of each side, 640 x 360, starting at (320, 180), enlarged back to
    // 1280 x 720.
    if (expect.empty()) cv::resize(ref(cv::Rect(320, 180, 640, 360)), expect, {1280, 720}, 0, 0, cv::INTER_LINEAR);
    ASSERT_EQ(out.size(), expect.size());
    EXPECT_GE(Psnr(out, expect), kMinPsnrDb);
    // Destroying the group gives back what it holds, so the three blocks of the pool are enough
    // for the whole list of cases.
    ASSERT_FALSE(ivps::DestoryGroup(grp));
    ++grp;
  }
}

TEST_F(Ivps, FourKToSquareBgrLikeResizeAndCvtColor) {
  const int p = Pool(3840, 2160, 2);
  Group(0, 1, p);
  // Without "aspect" the picture is stretched to fill the square: the width shrinks by 6 and the
  // height by 3.375. The plain resize below distorts its reference in the same way.
  ASSERT_FALSE(ivps::ConfigFilter(0, 2, "enable", {640, 640}));
  ASSERT_FALSE(ivps::ConfigFilter(0, 2, "format", {ax::AX_FORMAT_BGR888}));
  const cv::Mat scene = Scene(3840, 2160);
  const cv::Mat out = Through(0, scene, p);
  cv::Mat expect;
  cv::resize(Reference(scene), expect, {640, 640}, 0, 0, cv::INTER_AREA);
  EXPECT_GE(Psnr(out, expect), kMinPsnrDb);
}

TEST_F(Ivps, LetterboxKeepsTheAspectRatioWithBlackBorders) {
  const int p = Pool(1920, 1080, 3);
  Group(0, 1, p);
  ASSERT_FALSE(ivps::ConfigFilter(0, 2, "enable", {640, 640}));
  ASSERT_FALSE(
      ivps::ConfigFilter(0, 2, "aspect", {AX_IVPS_ASPECT_RATIO_ALIGN_CENTER, AX_IVPS_ASPECT_RATIO_ALIGN_CENTER}));
  const cv::Mat scene = Scene(1920, 1080);
  const cv::Mat out = Through(0, scene, p);
  ASSERT_EQ(out.size(), cv::Size(640, 640));
  cv::Mat expect;
  cv::resize(Reference(scene), expect, {640, 360}, 0, 0, cv::INTER_AREA);
  // 1920 x 1080 fits 640 x 640 at one third, which is 640 x 360 and leaves bars of (640 - 360) / 2
  // = 140 rows above and below.
  EXPECT_GE(Psnr(out(cv::Rect(0, 140, 640, 360)), expect), kMinPsnrDb);
  // The bars are measured up to row 138 and from row 502, two rows clear of the picture, where its
  // edge may bleed into them. Their mean may be slightly above zero because black has passed
  // through a conversion.
  for (const cv::Rect& border : {cv::Rect(0, 0, 640, 138), cv::Rect(0, 502, 640, 138)}) {
    const cv::Scalar mean = cv::mean(out(border));
    for (int ch = 0; ch < 3; ++ch) EXPECT_LT(mean[ch], 3.0);
  }
}

TEST_F(Ivps, RegionsAppearAfterTheirFilterOnly) {
  const int p = Pool(640, 480, 3);
  ax::Result<int> h = RegionOnGroup0(p);
  ASSERT_TRUE(h.ok());

  auto bitmap = std::make_shared<ax::RgbaImage>(64, 64);
  // An alpha of 128 is about half of 255, so this bitmap should mix evenly with the scene beneath
  // it.
  for (size_t i = 0; i < bitmap->Pix.size(); i += 4) {  // bytes A,B,G,R: half-transparent blue
    bitmap->Pix[i] = 128;
    bitmap->Pix[i + 1] = 255;
  }
  const std::vector<ax::RGN> regions = {
      ax::RGN{
          .Type = ax::AX_IVPS_RGN_TYPE_RECT, .X = 100, .Y = 100, .W = 200, .H = 150, .Color = 0xFF0000, .LineWidth = 4},
      ax::RGN{.Type = ax::AX_IVPS_RGN_TYPE_BITMAP, .Index = 1, .X = 400, .Y = 300, .Img = bitmap},
  };
  ASSERT_FALSE(ivps::RGNUpdate(*h, regions, 0));
  const cv::Mat scene = Scene(640, 480);
  const cv::Mat out = Through(0, scene, p);
#ifndef PAYLOAD_THREAD_SANITIZER             // the image codecs' own start-up upsets ThreadSanitizer
  cv::imwrite("ivps_regions.png", out);  // in the build folder, for a look
#endif

  const cv::Mat ref = Reference(scene);
  // at() takes the row first, so this is x 200, y 101, within the four-pixel line that starts at y
  // 100. Channels are in BGR order, so index 2 is red.
  const cv::Vec3b line = out.at<cv::Vec3b>(101, 200);  // on the top edge: red
  EXPECT_GT(line[2], 200);
  EXPECT_LT(line[1], 60);
  EXPECT_LT(line[0], 60);
  // This area keeps ten pixels away from the rectangle's edges and shows that only an outline is
  // drawn.
  EXPECT_GE(Psnr(out(cv::Rect(110, 110, 180, 130)), ref(cv::Rect(110, 110, 180, 130))), kMinPsnrDb);  // inside
  // The middle of the bitmap, 32 pixels in from its corner at (400, 300).
  const cv::Vec3b blended = out.at<cv::Vec3b>(332, 432), under = ref.at<cv::Vec3b>(332, 432);
  EXPECT_NEAR(blended[0], (255 + under[0]) / 2, 20);  // blue half way to 255
  EXPECT_NEAR(blended[2], under[2] / 2, 20);          // red half way to 0

  // Detached (or on a disabled filter) nothing is drawn.
  ASSERT_FALSE(ivps::ConfigFilter(0, 3, "disable"));
  EXPECT_GE(Psnr(Through(0, scene, p), ref), kMinPsnrDb);
  // Enabled without a size, the filter keeps its 640 x 480, so the next picture tests the
  // detaching alone.
  ASSERT_FALSE(ivps::ConfigFilter(0, 3, "enable"));
  ASSERT_FALSE(ivps::RGNDetachFromFilter(*h, 0, 0x11));
  EXPECT_GE(Psnr(Through(0, scene, p), ref), kMinPsnrDb);
  EXPECT_FALSE(ivps::RGNDestroy(*h));
}

TEST_F(Ivps, EachZIndexOfARegionIsALayerOfItsOwn) {
  const int p = Pool(640, 480, 3);
  ax::Result<int> h = RegionOnGroup0(p);
  ASSERT_TRUE(h.ok());
  auto box = [](int x, int colour) {
    return std::vector<ax::RGN>{ax::RGN{
        .Type = ax::AX_IVPS_RGN_TYPE_RECT, .X = x, .Y = 100, .W = 150, .H = 150, .Color = colour, .LineWidth = 6}};
  };
  // On the middle of a box's top edge, over grey: 0 no box, 1 red, 2 green.
  auto colourAt = [](const cv::Mat& out, int x) {
    // Row 103 lies in the middle of the six-pixel line starting at 100, and x + 75 is half of the
    // box's width of 150. The grey scene has a blue value of 128 there, while a pure red or green
    // line has little blue, so blue above 90 means no box.
    const cv::Vec3b c = out.at<cv::Vec3b>(103, x + 75);
    if (c[0] > 90) return 0;
    return c[2] > 180 && c[1] < 90 ? 1 : c[1] > 180 && c[2] < 90 ? 2 : 0;
  };
  const cv::Mat scene(480, 640, CV_8UC3, cv::Scalar(128, 128, 128));
  // The detector's boxes at 0 and a tracker's at 4, as the box overlay draws them: a new list
  // of one replaces that one's boxes only, and an empty list clears only its own.
  ASSERT_FALSE(ivps::RGNUpdate(*h, box(50, 0xFF0000), 0));
  ASSERT_FALSE(ivps::RGNUpdate(*h, box(400, 0x00FF00), 4));
  cv::Mat out = Through(0, scene, p);
  EXPECT_EQ(colourAt(out, 50), 1);
  EXPECT_EQ(colourAt(out, 400), 2);
  // If the lists shared one layer, this empty list would remove the green box as well.
  ASSERT_FALSE(ivps::RGNUpdate(*h, {}, 0));
  out = Through(0, scene, p);
  EXPECT_EQ(colourAt(out, 50), 0);
  EXPECT_EQ(colourAt(out, 400), 2);
  // The new box covers columns 250 to 400, so the old probe at 475 sees the scene again if the
  // earlier box has gone.
  ASSERT_FALSE(ivps::RGNUpdate(*h, box(250, 0x00FF00), 4));
  out = Through(0, scene, p);
  EXPECT_EQ(colourAt(out, 400), 0);
  EXPECT_EQ(colourAt(out, 250), 2);
  ASSERT_FALSE(ivps::RGNDetachFromFilter(*h, 0, 0x11));
  EXPECT_FALSE(ivps::RGNDestroy(*h));
}

TEST_F(Ivps, AnUpdatedBitmapShowsItsNewBytesWhereverItsMemoryCameFrom) {
  const int p = Pool(640, 480, 3);
  ax::Result<int> h = RegionOnGroup0(p);
  ASSERT_TRUE(h.ok());
  auto bitmap = std::make_shared<ax::RgbaImage>(64, 64);
  // Bytes A,B,G,R: an opaque blue or red bitmap, written into the same memory each time.
  auto paint = [&](bool blue) {
    for (size_t i = 0; i < bitmap->Pix.size(); i += 4) {
      bitmap->Pix[i] = 255;
      bitmap->Pix[i + 1] = blue ? 255 : 0;
      bitmap->Pix[i + 3] = blue ? 0 : 255;
    }
  };
  auto at = [&](int x, int y) {
    return std::vector<ax::RGN>{ax::RGN{.Type = ax::AX_IVPS_RGN_TYPE_BITMAP, .X = x, .Y = y, .Img = bitmap}};
  };
  // 2 blue, 1 red, 0 neither, at the bitmap's middle.
  auto colourAt = [&](int x, int y) {
    // A fresh grey frame is sent for each probe, because an update shows in frames processed after
    // it. The pixel is copied out before the temporary picture is destroyed.
    const cv::Vec3b c =
        Through(0, cv::Mat(480, 640, CV_8UC3, cv::Scalar(128, 128, 128)), p).at<cv::Vec3b>(y + 32, x + 32);
    return c[0] > 200 && c[2] < 60 ? 2 : c[2] > 200 && c[0] < 60 ? 1 : 0;
  };
  paint(true);
  ASSERT_FALSE(ivps::RGNUpdate(*h, at(100, 100), 0));
  EXPECT_EQ(colourAt(100, 100), 2);
  paint(false);  // same memory, size and place: new bytes
  ASSERT_FALSE(ivps::RGNUpdate(*h, at(100, 100), 0));
  EXPECT_EQ(colourAt(100, 100), 1);
  ASSERT_FALSE(ivps::RGNUpdate(*h, at(300, 200), 0));  // same bytes, moved
  EXPECT_EQ(colourAt(300, 200), 1);
  // The moved bitmap must also have left its former place.
  EXPECT_EQ(colourAt(100, 100), 0);
  paint(true);
  ASSERT_FALSE(ivps::RGNUpdate(*h, at(300, 200), 0));
  EXPECT_EQ(colourAt(300, 200), 2);
  ASSERT_FALSE(ivps::RGNDetachFromFilter(*h, 0, 0x11));
  EXPECT_FALSE(ivps::RGNDestroy(*h));
}

// Uses no fixture, since DisplayGroupOf only fills a structure and needs no initialised SDK.
TEST(RgnUpdate, ShowsTheFirst32RegionsAsRectanglesAndBitmaps) {
  // Forty regions exceed the limit on purpose, and the second one is replaced by a bitmap so that
  // both kinds are covered.
  std::vector<ax::RGN> regions(
      40, ax::RGN{.X = 5, .Y = 6, .W = 7, .H = 8, .Color = 0x00FF00, .LineWidth = 3, .CornerRect = true});
  auto img = std::make_shared<ax::RgbaImage>(4, 2);
  regions[1] = ax::RGN{.Type = ax::AX_IVPS_RGN_TYPE_BITMAP, .Index = 9, .X = 11, .Y = 12, .Img = img};
  std::vector<std::vector<uint8_t>> packed;
  const AX_IVPS_RGN_DISP_GROUP_T g = ivps::DisplayGroupOf(regions, 4, packed);
  EXPECT_EQ(g.nNum, 32u);
  EXPECT_EQ(g.tChnAttr.nZindex, 4);
  EXPECT_EQ(g.tChnAttr.nAlpha, 1024);
  EXPECT_EQ(g.tChnAttr.eFormat, AX_FORMAT_RGBA8888);
  const AX_IVPS_RGN_RECT_T& r = g.arrDisp[0].uDisp.tRect;
  EXPECT_TRUE(g.arrDisp[0].bShow);
  EXPECT_EQ(g.arrDisp[0].eType, AX_IVPS_RGN_TYPE_RECT);
  EXPECT_EQ(r.nX, 5);
  EXPECT_EQ(r.nH, 8);
  EXPECT_EQ(r.nLineWidth, 3u);
  EXPECT_EQ(r.nColor, 0x00FF00u);
  EXPECT_EQ(r.nAlpha, 255);
  EXPECT_FALSE(r.bSolid);
  EXPECT_TRUE(r.bCornerRect);
  const AX_IVPS_RGN_OSD_T& b = g.arrDisp[1].uDisp.tOSD;
  EXPECT_EQ(g.arrDisp[1].eType, AX_IVPS_RGN_TYPE_BITMAP);
  EXPECT_EQ(b.u16Alpha, 255);
  EXPECT_EQ(b.nIndex, 9u);
  EXPECT_EQ(b.enRgbFormat, AX_FORMAT_RGBA8888);
  EXPECT_EQ(b.u32ColorKeyLow, 0xFFFFFFFFu);
  // A 4-pixel row of 16 bytes has no padding, so the group points straight at the image's own
  // pixels and nothing is repacked. The image must therefore stay alive for as long as the group
  // is used.
  EXPECT_EQ(b.pBitmap, img->Pix.data());
  EXPECT_EQ(b.u32BmpWidth, 4u);
  EXPECT_EQ(b.u32BmpHeight, 2u);
  EXPECT_EQ(b.nX, 11);
  EXPECT_EQ(b.nY, 12);
  EXPECT_TRUE(packed.empty());
}

TEST_F(Ivps, ABoundGroupFeedsEveryFrameToBothSinks) {
  const int p = Pool(320, 240, 8);
  Group(0, 0, p);  // no FIFO: its frames only go to the bound groups
  Group(1, 4, p);
  Group(2, 4, p);
  ASSERT_FALSE(ivps::ConfigFilter(1, 2, "enable", {160, 120}));
  ASSERT_FALSE(ivps::ConfigFilter(2, 2, "enable", {320, 240}));
  ASSERT_FALSE(ivps::ConfigFilter(2, 2, "format", {ax::AX_FORMAT_BGR888}));
  // Both links start at the same output channel, so what group 0 puts out goes to the two sinks.
  ASSERT_FALSE(sys::Link(ax::AX_ID_IVPS, 0, 0, ax::AX_ID_IVPS, 1, 0));
  ASSERT_FALSE(sys::Link(ax::AX_ID_IVPS, 0, 0, ax::AX_ID_IVPS, 2, 0));
  const cv::Mat scene = Scene(320, 240);
  constexpr int kFrames = 10;
  for (int i = 1; i <= kFrames; ++i) {
    ax::NodeFrame in = Frame(scene, p, static_cast<uint64_t>(i));
    ASSERT_FALSE(ivps::SendFrame(0, in));
    ASSERT_FALSE(pool::ReleaseBlock(in.Blk));
    // Both sinks are emptied before the next frame is sent, so no FIFO fills up and a missing
    // frame would be a real loss. The timestamp shows that it is this round's frame and not a late
    // one.
    for (int sink : {1, 2}) {
      ax::Result<ivps::ChnFrame> out = ivps::GetChnFrameTimeout(sink, kWaitMs);
      ASSERT_TRUE(out.ok()) << "frame " << i << " sink " << sink << ": " << out.error().str();
      EXPECT_EQ(out->Frame.u64PTS, static_cast<uint64_t>(i));
      EXPECT_EQ(out->Width, sink == 1 ? 160 : 320);
      EXPECT_FALSE(ivps::ReleaseChnFrame(sink, out->Frame));
    }
  }
  for (int g : {0, 1, 2}) EXPECT_FALSE(ivps::DestoryGroup(g));
  // Checked before TearDown, so this shows that destroying the groups is enough to bring the
  // blocks back.
  EXPECT_EQ(AX_TEST_BlocksInUse(), 0u);
}

TEST_F(Ivps, ABlockSharedBySinksLivesUntilTheLastLetsGo) {
  const int p = Pool(320, 240, 4);
  for (int g : {0, 1, 2}) Group(g, g == 0 ? 0 : 1, p);  // no filters: frames pass unchanged
  ASSERT_FALSE(sys::Link(ax::AX_ID_IVPS, 0, 0, ax::AX_ID_IVPS, 1, 0));
  ASSERT_FALSE(sys::Link(ax::AX_ID_IVPS, 0, 0, ax::AX_ID_IVPS, 2, 0));
  ax::NodeFrame in = Frame(Scene(320, 240), p);
  ASSERT_FALSE(ivps::SendFrame(0, in));
  ASSERT_FALSE(pool::ReleaseBlock(in.Blk));
  ax::Result<ivps::ChnFrame> a = ivps::GetChnFrameTimeout(1, kWaitMs);
  ax::Result<ivps::ChnFrame> b = ivps::GetChnFrameTimeout(2, kWaitMs);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->Frame.u32BlkId[0], static_cast<uint32_t>(in.Blk.Id));  // the very block, not a copy
  EXPECT_EQ(b->Frame.u32BlkId[0], a->Frame.u32BlkId[0]);
  EXPECT_FALSE(ivps::ReleaseChnFrame(1, a->Frame));
  // The count is of blocks, not of references: both sinks held the same one, so it remains 1 after
  // the first release.
  EXPECT_EQ(AX_TEST_BlocksInUse(), 1u);             // sink 2 still holds it
  // If a repeated release were accepted, it could take away the reference that sink 2 still relies
  // on.
  EXPECT_TRUE(ivps::ReleaseChnFrame(1, a->Frame));  // once only
  EXPECT_FALSE(ivps::ReleaseChnFrame(2, b->Frame));
  // The groups' workers let go of their input right after handing it on.
  EXPECT_TRUE(testkit::WaitFor([] { return AX_TEST_BlocksInUse() == 0; }));
  EXPECT_EQ(AX_TEST_BlocksInUse(), 0u);
}

TEST_F(Ivps, AFullOrStoppedSinkDropsWithoutHoldingTheSourceBack) {
  const int p = Pool(320, 240, 8);
  Group(0, 8, p);
  ASSERT_FALSE(ivps::CreateGroup(1));  // bound, never started
  ASSERT_FALSE(sys::Link(ax::AX_ID_IVPS, 0, 0, ax::AX_ID_IVPS, 1, 0));
  const cv::Mat scene = Scene(320, 240);
  // The counter is read first so that the check below depends on the difference and not on earlier
  // drops.
  const uint64_t droppedBefore = AX_TEST_FramesDropped();
  for (int i = 0; i < 3; ++i) {
    ax::NodeFrame in = Frame(scene, p, i);
    ASSERT_FALSE(ivps::SendFrame(0, in));
    ASSERT_FALSE(pool::ReleaseBlock(in.Blk));
    // Group 0 still delivers its own output each round, although its bound sink takes nothing.
    ax::Result<ivps::ChnFrame> out = ivps::GetChnFrameTimeout(0, kWaitMs);
    ASSERT_TRUE(out.ok());
    EXPECT_FALSE(ivps::ReleaseChnFrame(0, out->Frame));
  }
  EXPECT_EQ(AX_TEST_FramesDropped() - droppedBefore, 3u);
}

TEST_F(Ivps, AFullFifoDropsTheOldestAndAnEmptyPoolDropsTheNewest) {
  const int p = Pool(320, 240, 8);
  // A single block, so group 1 further down can have just one output picture in existence at a
  // time.
  const int out1 = Pool(160, 120, 1);
  Group(0, 2, p);
  ASSERT_FALSE(ivps::ConfigFilter(0, 2, "enable", {160, 120}));  // an output block per frame
  const cv::Mat scene = Scene(320, 240);
  for (uint64_t pts = 1; pts <= 3; ++pts) {
    ax::NodeFrame in = Frame(scene, p, pts);
    ASSERT_FALSE(ivps::SendFrame(0, in));
    ASSERT_FALSE(pool::ReleaseBlock(in.Blk));
  }
  // Depth 2: frames 2 and 3 stay. Frame 3 comes last, however slowly the worker gets to it.
  std::vector<uint64_t> got;
  // Two sequences are possible: 2, 3 when frame 1 was pushed out of the FIFO, or 1, 2, 3 when it
  // was collected in time. The loop ends at frame 3 or after three frames, so it doesn't wait for
  // a frame that can't come.
  while (got.size() < 3 && (got.empty() || got.back() != 3)) {
    ax::Result<ivps::ChnFrame> f = ivps::GetChnFrameTimeout(0, kWaitMs);
    ASSERT_TRUE(f.ok()) << got.size();
    got.push_back(f->Frame.u64PTS);
    EXPECT_FALSE(ivps::ReleaseChnFrame(0, f->Frame));
  }
  EXPECT_FALSE(ivps::GetChnFrameTimeout(0, 0).ok());  // nothing after frame 3
  // The worker may hand frame 1 out before frame 3 arrives; the last two are always there.
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(got[got.size() - 2], 2u);
  EXPECT_EQ(got.back(), 3u);

  // One output block: while it is taken, the next frames find no block and are dropped.
  Group(1, 4, out1);
  ASSERT_FALSE(ivps::ConfigFilter(1, 2, "enable", {160, 120}));
  for (uint64_t pts = 1; pts <= 2; ++pts) {
    ax::NodeFrame in = Frame(scene, p, pts);
    ASSERT_FALSE(ivps::SendFrame(1, in));
    ASSERT_FALSE(pool::ReleaseBlock(in.Blk));
  }
  ax::Result<ivps::ChnFrame> first = ivps::GetChnFrameTimeout(1, kWaitMs);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->Frame.u64PTS, 1u);
  // Frame 1 is still held here, so frame 2 had no block to go into. Releasing the first frame
  // before this check could let the second one through.
  EXPECT_FALSE(ivps::GetChnFrameTimeout(1, 300).ok());
  EXPECT_FALSE(ivps::ReleaseChnFrame(1, first->Frame));
}

TEST_F(Ivps, WaitingCallsEndWhenTheGroupStopsOrGoes) {
  Group(0, 1, -1);
  Group(1, 1, -1);
  ax::Error stopped, destroyed;
  std::thread a([&] { stopped = ivps::GetChnFrameTimeout(0, -1).error(); });
  std::thread b([&] { destroyed = ivps::GetChnFrameTimeout(1, -1).error(); });
  // Both calls must already be waiting before the groups are stopped. Otherwise a call could start
  // after the stop and the test would not cover the wake-up.
  EXPECT_TRUE(testkit::WaitFor([] { return AX_TEST_GetWaitingCalls() == 2; }, std::chrono::seconds(60)));
  EXPECT_FALSE(ivps::StopGroup(0));
  EXPECT_FALSE(ivps::DestoryGroup(1));
  // The errors are written by the threads, so they may be read only after both joins.
  a.join();
  b.join();
  EXPECT_EQ(stopped.str(), "IVPS 0x800D0028");
  EXPECT_EQ(destroyed.str(), "IVPS 0x800D0028");
}

TEST_F(Ivps, SendFrameTakesNpuImagesAndRefusesOtherKinds) {
  const int p = Pool(320, 240, 2);
  Group(0, 1, p);
  const cv::Mat scene = Scene(320, 240);
  // 115,200 bytes of device memory outside the pools, as an NPU image may have, which makes the
  // group unable to hold it by a block reference.
  ax::Result<ax::Cmm> cmm = sys::MemAlloc(320 * 240 * 3 / 2);
  ASSERT_TRUE(cmm.ok());
  const std::vector<uint8_t> nv12 = ToNv12(scene, 320);
  std::memcpy(cmm->VirAddr, nv12.data(), nv12.size());
  const ax::NodeFrame image = sys::NpuNodeFrame(AX_NPU_CV_Image{.pVir = cmm->VirAddr,
                                                                .pPhy = cmm->PhyAddr,
                                                                .nSize = static_cast<AX_U32>(nv12.size()),
                                                                .nWidth = 320,
                                                                .nHeight = 240,
                                                                .eDtype = AX_NPU_CV_FDT_NV12,
                                                                .tStride = {.nH = 0, .nW = 320, .nC = 0}});
  ASSERT_FALSE(ivps::SendFrame(0, image));
  ASSERT_FALSE(sys::MemFree(*cmm));  // the group copied it
  ax::Result<ivps::ChnFrame> out = ivps::GetChnFrameTimeout(0, kWaitMs);
  ASSERT_TRUE(out.ok());
  EXPECT_GE(Psnr(ToBgr(*out), Reference(scene)), kMinPsnrDb);
  EXPECT_FALSE(ivps::ReleaseChnFrame(0, out->Frame));

  // A bytes frame has neither a video frame nor an NPU image inside, so SendFrame refuses it
  // before reaching the SDK.
  ax::NodeFrame bytes;
  bytes.Type = ax::NodeFrameBytes;
  EXPECT_TRUE(ivps::SendFrame(0, bytes));
}

TEST_F(Ivps, CmmCopyFitsAFrameOfTheCommonPoolsWhoseImageSizeIsNoWholeUnit) {
  // 1920 x 1080 NV12 is 3,110,400 bytes, not a whole number of 32 KiB units: the device's memory
  // comes in whole units, so the rounded copy still fits.
  ax::Result<ax::NodeFrame> src = pool::GetVideoFrame(1920, 1080, ax::AX_FORMAT_YUV420_SEMIPLANAR, -1);
  ax::Result<ax::NodeFrame> dst = pool::GetVideoFrame(1920, 1080, ax::AX_FORMAT_YUV420_SEMIPLANAR, -1);
  ASSERT_TRUE(src.ok() && dst.ok());
  std::memset(src->Blk.VirAddr, 0x5A, 1920 * 1080 * 3 / 2);
  // The size rounds up to 95 units, 3,112,960 bytes, which is 2,560 more than the picture.
  EXPECT_FALSE(ivps::CmmCopy(*src, *dst));
  EXPECT_EQ(std::memcmp(src->Blk.VirAddr, dst->Blk.VirAddr, 1920 * 1080 * 3 / 2), 0);
  EXPECT_FALSE(pool::ReleaseBlock(src->Blk));
  EXPECT_FALSE(pool::ReleaseBlock(dst->Blk));
}

TEST_F(Ivps, CmmCopyCopiesWholeUnitsIntoLargeEnoughFrames) {
  const int p = Pool(320, 240, 3);
  ax::NodeFrame src = Frame(Scene(320, 240), p);
  ax::Result<ax::NodeFrame> dst = pool::GetVideoFrame(320, 240, ax::AX_FORMAT_YUV420_SEMIPLANAR, p);
  ASSERT_TRUE(dst.ok());
  ASSERT_FALSE(ivps::CmmCopy(src, *dst));
  // The copy moves 131,072 bytes, four units, but only the 115,200 bytes of the picture are
  // compared.
  EXPECT_EQ(std::memcmp(src.Blk.VirAddr, dst->Blk.VirAddr, 320 * 240 * 3 / 2), 0);
  // A 32 KiB unit does not fit a smaller buffer: refused, nothing overrun.
  ax::Result<ax::Cmm> small = sys::MemAlloc(4096);
  ASSERT_TRUE(small.ok());
  // CmmCopy takes nothing but the physical address from an NPU image, so the sizes can stay unset.
  // It can't tell that the target is too small; the refusal carries an SDK status.
  const ax::NodeFrame tiny = sys::NpuNodeFrame(AX_NPU_CV_Image{.pVir = small->VirAddr, .pPhy = small->PhyAddr});
  EXPECT_EQ(ivps::CmmCopy(src, tiny).str(), "IVPS 0x800D000C");
  EXPECT_FALSE(sys::MemFree(*small));
  EXPECT_FALSE(pool::ReleaseBlock(src.Blk));
  EXPECT_FALSE(pool::ReleaseBlock(dst->Blk));
}

}  // namespace
