/*
 * Checks the NPU operations against pictures computed with OpenCV, and checks sizes, refused
 * inputs and SDK failures by value or error text. A scene is converted to NV12, copied into an NPU
 * image, processed and read back as BGR, then compared with a reference that went through the same
 * NV12 conversion. The fixture resets the test SDK and initialises sys before npu; afterwards it
 * frees the images listed in images_ and expects no device memory or handle in use. Buffers and
 * pool blocks outside that list have to be given back by the test itself.
 */
#include "visiond/ax/npu/npu.h"

#include <gtest/gtest.h>

#include <cstring>

#include "ax_test.h"
#include "testing/pictures.h"
#include "visiond/ax/pool/pool.h"
#include "visiond/ax/sys/sys.h"
#include "visiond/ax/sys/views.h"

namespace {

using testkit::pictures::FromNv12;
using testkit::pictures::Psnr;
using testkit::pictures::Scene;
using testkit::pictures::ToNv12;

// The NPU and OpenCV need not resample and round alike to the last bit, so pictures are held to a
// minimum PSNR and not to equality.
constexpr double kMinPsnrDb = 35.0;

class Npu : public ::testing::Test {
 protected:
  void SetUp() override {
    AX_TEST_Reset();
    ASSERT_FALSE(sys::Init());
    ASSERT_FALSE(npu::Init());
  }
  // The images are freed before the counts are read, as they would otherwise count as leaks
  // themselves. What remains is memory or a handle that the test or an operation failed to
  // release.
  void TearDown() override {
    for (const ax::NodeFrame& f : images_) EXPECT_FALSE(npu::FreeCvImage(*sys::NpuImageOf(f)));
    EXPECT_EQ(AX_TEST_CmmInUse(), 0u);
    EXPECT_EQ(AX_TEST_HandlesInUse(), 0u);
    AX_TEST_Reset();
  }

  // The image is recorded as soon as it exists, so TearDown frees it even when a later assertion
  // ends the test early.
  ax::NodeFrame Image(int w, int h, ax::AX_IMG_FORMAT_E format) {
    ax::Result<ax::NodeFrame> f = npu::GenCvImage(w, h, format);
    EXPECT_TRUE(f.ok()) << f.error().str();
    images_.push_back(*f);
    return *f;
  }

  // The picture's width serves as the line stride, which matches the unpadded lines of GenCvImage,
  // so one memcpy fills both planes.
  ax::NodeFrame Nv12Image(const cv::Mat& bgr) {
    ax::NodeFrame f = Image(bgr.cols, bgr.rows, ax::AX_FORMAT_YUV420_SEMIPLANAR);
    const std::vector<uint8_t> nv12 = ToNv12(bgr, bgr.cols);
    std::memcpy(sys::NpuImageOf(f)->pVir, nv12.data(), nv12.size());
    return f;
  }

  static cv::Mat Bgr(const ax::NodeFrame& f) {
    const AX_NPU_CV_Image& i = *sys::NpuImageOf(f);
    auto* data = static_cast<uint8_t*>(i.pVir);
    if (i.eDtype == AX_NPU_CV_FDT_NV12) return FromNv12(data, i.nWidth, i.nHeight, i.tStride.nW);
    // The Mat only wraps the NPU memory; the clone keeps the result valid after the image is
    // changed or freed. Every kind other than NV12 is read as three bytes per pixel, so grey and
    // YUYV images must not be passed.
    return cv::Mat(i.nHeight, i.nWidth, CV_8UC3, data).clone();
  }

  // The scene takes the same trip through NV12 as the input did, so the loss from chroma
  // subsampling is in both pictures and is not counted against the NPU.
  static cv::Mat Reference(const cv::Mat& bgr) {
    const std::vector<uint8_t> nv12 = ToNv12(bgr, bgr.cols);
    return FromNv12(nv12.data(), bgr.cols, bgr.rows, bgr.cols);
  }

  std::vector<ax::NodeFrame> images_;
};

TEST_F(Npu, ImagesAreSizedByFormatAndMasksFilled) {
  struct Case {
    ax::AX_IMG_FORMAT_E format;
    uint32_t bytes;
    AX_NPU_CV_FrameDataType dtype;
  };
  for (const Case& c : {Case{ax::AX_FORMAT_YUV420_SEMIPLANAR, 3110400, AX_NPU_CV_FDT_NV12},
                        Case{ax::AX_FORMAT_YUV422_INTERLEAVED_YUYV, 1920 * 1080 * 2, AX_NPU_CV_FDT_YUYV},
                        Case{ax::AX_FORMAT_BGR888, 1920 * 1080 * 3, AX_NPU_CV_FDT_BGR},
                        Case{ax::AX_FORMAT_RGB888, 1920 * 1080 * 3, AX_NPU_CV_FDT_RGB},
                        Case{ax::AX_FORMAT_YUV400, 1920 * 1080, AX_NPU_CV_FDT_GRAY}}) {
    ax::NodeFrame f = Image(1920, 1080, c.format);
    const AX_NPU_CV_Image& i = *sys::NpuImageOf(f);
    EXPECT_EQ(f.Type, ax::NodeFrameNpuImage);
    EXPECT_EQ(f.Width, 1920);
    EXPECT_EQ(f.Height, 1080);
    EXPECT_EQ(i.nSize, c.bytes);
    EXPECT_EQ(i.eDtype, c.dtype);
    EXPECT_EQ(i.tStride.nW, 1920u);
  }
  ax::Result<ax::NodeFrame> mask = npu::GenCvMask(640, 360, 127);
  ASSERT_TRUE(mask.ok());
  // The mask was not made through Image, so it is listed by hand for TearDown to free.
  images_.push_back(*mask);
  const AX_NPU_CV_Image& m = *sys::NpuImageOf(*mask);
  EXPECT_EQ(m.nSize, 230400u);
  EXPECT_EQ(m.eDtype, AX_NPU_CV_FDT_GRAY);
  EXPECT_EQ(mask->Width, 0);
  const auto* bytes = static_cast<const uint8_t*>(m.pVir);
  EXPECT_TRUE(std::all_of(bytes, bytes + m.nSize, [](uint8_t b) { return b == 127; }));

  // The failure strikes the allocation, so the error carries the SYS name and reaches the caller
  // unchanged. There is no image to record for freeing.
  AX_TEST_InjectFailure("AX_SYS_MemAlloc", 0x80010018);
  ax::Result<ax::NodeFrame> none = npu::GenCvImage(64, 64, ax::AX_FORMAT_BGR888);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().str(), "SYS 0x80010018");
}

TEST_F(Npu, ScaleStretchesOrLetterboxesLikeOpenCv) {
  const cv::Mat scene = Scene(1920, 1080);
  const ax::NodeFrame src = Nv12Image(scene);
  const cv::Mat ref = Reference(scene);

  const ax::NodeFrame stretched = Image(640, 640, ax::AX_FORMAT_YUV420_SEMIPLANAR);
  ASSERT_FALSE(npu::Scale(src, stretched, false));
  cv::Mat expect;
  cv::resize(ref, expect, {640, 640}, 0, 0, cv::INTER_AREA);
  EXPECT_GE(Psnr(Bgr(stretched), expect), kMinPsnrDb);

  const ax::NodeFrame boxed = Image(640, 640, ax::AX_FORMAT_YUV420_SEMIPLANAR);
  ASSERT_FALSE(npu::GenLetterBox(src, boxed));
  // The smaller ratio wins: 640 / 1920 is 1/3, against 640 / 1080, so the picture becomes 640 x
  // 360. The remaining 280 lines are split into 140 above and 140 below, hence the rectangle at y
  // 140.
  cv::resize(ref, expect, {640, 360}, 0, 0, cv::INTER_AREA);
  const cv::Mat out = Bgr(boxed);
  EXPECT_GE(Psnr(out(cv::Rect(0, 140, 640, 360)), expect), kMinPsnrDb);
  // The rest is filled with (0, 128, 0): luma 0, neutral chroma.
  const AX_NPU_CV_Image& b = *sys::NpuImageOf(boxed);
  const auto* y = static_cast<const uint8_t*>(b.pVir);
  // The chroma starts after 640 * 640 = 409,600 luma bytes, and its first pair lies in the top
  // border. The two luma probes are the first and the last pixel, one in each border.
  const uint8_t* uv = y + 640 * 640;
  EXPECT_EQ(y[0], 0);
  EXPECT_EQ(y[639 * 640 + 639], 0);
  EXPECT_EQ(uv[0], 128);
  EXPECT_EQ(uv[1], 128);

  // Keep-aspect Scale into a kind-0 pool frame gives the same picture.
  ASSERT_FALSE(pool::SetConfig(640, 640));
  ASSERT_FALSE(pool::Init());
  ax::Result<ax::NodeFrame> video = pool::GetVideoFrame(640, 640, ax::AX_FORMAT_YUV420_SEMIPLANAR, -1);
  ASSERT_TRUE(video.ok());
  ASSERT_FALSE(npu::Scale(src, *video, true));
  // An exact match is expected here, unlike against OpenCV, because both calls run the same NPU
  // resize with centred alignment. The comparison covers luma and chroma, 614,400 bytes.
  EXPECT_EQ(std::memcmp(video->Blk.VirAddr, b.pVir, 640 * 640 * 3 / 2), 0);
  EXPECT_FALSE(pool::ReleaseBlock(video->Blk));
}

TEST_F(Npu, DifferentColourKindsDoNotMatchForScaling) {
  const ax::NodeFrame src = Nv12Image(Scene(320, 240));
  const ax::NodeFrame bgr = Image(320, 240, ax::AX_FORMAT_BGR888);
  // Making the images has already logged SDK calls; they are cleared so that an empty log shows
  // the mismatch was found before the SDK was reached.
  AX_TEST_ClearCallLog();
  EXPECT_EQ(npu::Scale(src, bgr, false).str(), "color space not match");
  EXPECT_EQ(npu::GenLetterBox(src, bgr).str(), "color space not match");
  EXPECT_TRUE(AX_TEST_CallLog().empty());  // nothing called
  // A frame of this kind has no image view, so it is refused as a source by Scale and as a
  // destination by CSC.
  ax::NodeFrame bytes;
  bytes.Type = ax::NodeFrameBytes;
  EXPECT_TRUE(npu::Scale(bytes, bgr, false));
  EXPECT_TRUE(npu::CSC(src, bytes));
}

TEST_F(Npu, CscConvertsLikeOpenCv) {
  const cv::Mat scene = Scene(640, 480);
  const ax::NodeFrame src = Nv12Image(scene);
  const ax::NodeFrame bgr = Image(640, 480, ax::AX_FORMAT_BGR888);
  ASSERT_FALSE(npu::CSC(src, bgr));
  EXPECT_GE(Psnr(Bgr(bgr), Reference(scene)), kMinPsnrDb);
  // And back to NV12.
  const ax::NodeFrame back = Image(640, 480, ax::AX_FORMAT_YUV420_SEMIPLANAR);
  ASSERT_FALSE(npu::CSC(bgr, back));
  // Two conversions lie behind this picture, and their combined loss still has to stay within the
  // same limit.
  EXPECT_GE(Psnr(Bgr(back), Reference(scene)), kMinPsnrDb);

  AX_TEST_InjectFailure("AX_NPU_CV_CSC", 0x800B0008);
  EXPECT_EQ(npu::CSC(src, bgr).str(), "NPU 0x800B0008");
}

TEST_F(Npu, ScaleSplitReadsTheChromaPlaneAfterThePaddedLuma) {
  // A decoded 1920 x 1080 JPEG: stride 1920, buffer 1920 x 1088, chroma at 2,088,960.
  ax::Result<ax::Cmm> cmm = sys::MemAlloc(1920 * 1088 * 3 / 2);
  ASSERT_TRUE(cmm.ok());
  const cv::Mat scene = Scene(1920, 1080);
  std::vector<uint8_t> nv12 = ToNv12(scene, 1920);
  auto* buf = static_cast<uint8_t*>(cmm->VirAddr);
  std::memcpy(buf, nv12.data(), 1920 * 1080);
  std::memset(buf + 1920 * 1080, 16, 1920 * 8);  // the padding lines: black
  std::memcpy(buf + 2088960, nv12.data() + 1920 * 1080, 1920 * 540);
  // The buffer has room for 544 chroma lines and the picture fills 540; the last four get the
  // neutral value.
  std::memset(buf + 2088960 + 1920 * 540, 128, 1920 * 4);
  ax::NodeFrame src = sys::CmmNodeFrame(*cmm);
  // Height is the picture's and FrameHeight the buffer's. The test depends on the two being
  // different.
  src.Width = 1920;
  src.Height = 1080;
  src.Stride = 1920;
  src.FrameWidth = 1920;
  src.FrameHeight = 1088;
  src.Format = ax::AX_FORMAT_YUV420_SEMIPLANAR;

  ax::Result<npu::SplitPlanes> planes = npu::SplitSource(src);
  ASSERT_TRUE(planes.ok());
  EXPECT_EQ(static_cast<uint8_t*>(planes->uv.pVir) - buf, 2088960);
  EXPECT_EQ(planes->uv.pPhy - cmm->PhyAddr, 2088960u);
  // The luma plane covers the 1080 picture lines alone, so the eight padding lines are not scaled
  // into the result.
  EXPECT_EQ(planes->y.nSize, 1920u * 1080);
  EXPECT_EQ(planes->uv.nWidth, 960u);
  EXPECT_EQ(planes->uv.tStride.nW, 960u);

  ASSERT_FALSE(pool::SetConfig(960, 540));
  ASSERT_FALSE(pool::Init());
  ax::Result<ax::NodeFrame> dst = pool::GetVideoFrame(960, 540, ax::AX_FORMAT_YUV420_SEMIPLANAR, -1);
  ASSERT_TRUE(dst.ok());
  ASSERT_FALSE(npu::ScaleSplit(src, *dst, false));
  cv::Mat expect;
  cv::resize(Reference(scene), expect, {960, 540}, 0, 0, cv::INTER_AREA);
  const AX_VIDEO_FRAME_T* v = sys::VideoFrameOf(*dst);
  // The stride is taken from the frame and not assumed to be 960, so the comparison also holds if
  // the pool pads its lines.
  EXPECT_GE(Psnr(FromNv12(static_cast<uint8_t*>(dst->Blk.VirAddr), 960, 540, v->u32PicStride[0]), expect), kMinPsnrDb);
  EXPECT_FALSE(pool::ReleaseBlock(dst->Blk));
  EXPECT_FALSE(sys::MemFree(*cmm));
}

TEST_F(Npu, Overlay2BlendsThroughTheMaskAndLeavesNoContext) {
  const cv::Mat scene = Scene(640, 480);
  const ax::NodeFrame bg = Nv12Image(scene);
  const ax::NodeFrame fg = Nv12Image(cv::Mat(120, 160, CV_8UC3, cv::Scalar(255, 255, 255)));
  ax::Result<ax::NodeFrame> mask = npu::GenCvMask(160, 120, 127);
  ASSERT_TRUE(mask.ok());
  images_.push_back(*mask);
  ASSERT_FALSE(npu::Overlay2(bg, *sys::NpuImageOf(fg), *sys::NpuImageOf(*mask), 480, 0));
  // The blend was done in place, so the background image now holds the result and the untouched
  // picture is built again from the scene.
  const cv::Mat out = Bgr(bg), ref = Reference(scene);
  const cv::Vec3b inside = out.at<cv::Vec3b>(60, 560), under = ref.at<cv::Vec3b>(60, 560);
  for (int ch = 0; ch < 3; ++ch) EXPECT_NEAR(inside[ch], (255 * 127 + under[ch] * 128) / 255, 12);
  EXPECT_GE(Psnr(out(cv::Rect(0, 120, 640, 360)), ref(cv::Rect(0, 120, 640, 360))), 45.0);  // untouched

  // SDK failures name the module.
  AX_TEST_InjectFailure("AX_NPU_CV_AlphaBlendingWithMask", 0x800B000A);
  EXPECT_EQ(npu::Overlay2(bg, *sys::NpuImageOf(fg), *sys::NpuImageOf(*mask), 0, 0).str(), "NPU 0x800B000A");
}

}  // namespace
