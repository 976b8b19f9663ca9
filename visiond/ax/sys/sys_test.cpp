/*
 * Tests the system calls and the frame views. The Sys tests run against an SDK with test hooks
 * that reset it, make a named call fail with a chosen status and count the memory blocks in use.
 * The Views tests need no SDK state: they fill records by hand, convert or wrap them, and check
 * which fields and which frame kinds come through.
 */
#include "visiond/ax/sys/sys.h"

#include <gtest/gtest.h>

#include <cstring>

#include "ax_sys_api.h"
#include "ax_test.h"
#include "visiond/ax/sys/views.h"

namespace {

// The SDK's state is shared by the whole process, so it is reset on both sides of each test. Init
// follows the first reset, because the tests start from an initialised system.
class Sys : public ::testing::Test {
 protected:
  void SetUp() override {
    AX_TEST_Reset();
    ASSERT_FALSE(sys::Init());
  }
  void TearDown() override { AX_TEST_Reset(); }
};

TEST_F(Sys, FailuresNameTheModuleAndTheStatusInUnsignedHex) {
  struct Case {
    uint32_t status;
    const char* text;
  };
  // The last two statuses have their top bit set and would be negative as signed 32-bit numbers;
  // the text must still show them as plain unsigned hex, without a sign or padding.
  for (const Case& c : {Case{5, "SYS 0x5"}, Case{0x80010014, "SYS 0x80010014"}, Case{0xFFFFFFFF, "SYS 0xFFFFFFFF"}}) {
    AX_TEST_InjectFailure("AX_SYS_Init", c.status);
    EXPECT_EQ(sys::Init().str(), c.text);
  }
  // Link shares the "SYS" tag with Init, so the text names the module and not the call that
  // failed.
  AX_TEST_InjectFailure("AX_SYS_Link", 0x10);
  EXPECT_EQ(sys::Link(13, 0, 0, 13, 1, 0).str(), "SYS 0x10");
}

TEST_F(Sys, MemAllocGivesAddressedMemoryOfTheRequestedSize) {
  ax::Result<ax::Cmm> a = sys::MemAlloc(1000);
  ASSERT_TRUE(a.ok()) << a.error().str();
  EXPECT_EQ(a->Size, 1000);
  EXPECT_NE(a->PhyAddr, 0u);
  EXPECT_LE(a->PhyAddr, 0xFFFFFFFFu);  // 32-bit physical addresses
  EXPECT_EQ(reinterpret_cast<uintptr_t>(a->VirAddr) % 128, 0u);
  // Writes the full requested size, which shows that the virtual address is mapped for all 1000
  // bytes.
  std::memset(a->VirAddr, 0x5A, 1000);
  // The counter counts blocks, not bytes.
  EXPECT_EQ(AX_TEST_CmmInUse(), 1u);
  EXPECT_FALSE(sys::MemFree(*a));
  EXPECT_EQ(AX_TEST_CmmInUse(), 0u);
  // MemFree takes a const record and leaves the addresses in it, so the second call passes the
  // same values again and gets the SDK's error.
  EXPECT_TRUE(sys::MemFree(*a));  // twice: the SDK refuses

  // 64 is a valid size, so MemAlloc's own check lets it through and the error seen is the SDK's
  // status.
  AX_TEST_InjectFailure("AX_SYS_MemAlloc", 0x80010018);
  ax::Result<ax::Cmm> failed = sys::MemAlloc(64);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().str(), "SYS 0x80010018");
  EXPECT_EQ(AX_TEST_CmmInUse(), 0u);  // nothing allocated
}

// A source may feed several destinations, but a destination takes one source: group 1 is already
// fed by group 0, so the link from group 3 is refused.
TEST_F(Sys, HardwareLinksBindADestinationOnce) {
  EXPECT_FALSE(sys::Link(ax::AX_ID_IVPS, 0, 0, ax::AX_ID_IVPS, 1, 0));
  EXPECT_FALSE(sys::Link(ax::AX_ID_IVPS, 0, 0, ax::AX_ID_IVPS, 2, 0));  // one source, two sinks
  EXPECT_TRUE(sys::Link(ax::AX_ID_IVPS, 3, 0, ax::AX_ID_IVPS, 1, 0));   // the sink has its source
}

// The two maps are not full inverses. YUYV has a colour kind on the way to the NPU, but that kind
// maps back to an invalid format, as do grey and unknown.
TEST(Views, MapFormatsAndColourKindsAsTheTablesSay) {
  struct Case {
    AX_IMG_FORMAT_E format;
    AX_NPU_CV_FrameDataType dtype;
  };
  for (const Case& c :
       {Case{AX_FORMAT_YUV420_SEMIPLANAR, AX_NPU_CV_FDT_NV12},
        Case{AX_FORMAT_YUV422_INTERLEAVED_YUYV, AX_NPU_CV_FDT_YUYV}, Case{AX_FORMAT_BGR888, AX_NPU_CV_FDT_BGR},
        Case{AX_FORMAT_RGB888, AX_NPU_CV_FDT_RGB}, Case{AX_FORMAT_YUV400, AX_NPU_CV_FDT_UNKNOWN},
        Case{AX_FORMAT_YUV420_SEMIPLANAR_VU, AX_NPU_CV_FDT_UNKNOWN}, Case{AX_FORMAT_RGBA8888, AX_NPU_CV_FDT_UNKNOWN}}) {
    AX_VIDEO_FRAME_T f{};
    f.enImgFormat = c.format;
    EXPECT_EQ(sys::NpuImageView(f).eDtype, c.dtype) << c.format;
  }
  struct Back {
    AX_NPU_CV_FrameDataType dtype;
    AX_IMG_FORMAT_E format;
  };
  for (const Back& b :
       {Back{AX_NPU_CV_FDT_NV12, AX_FORMAT_YUV420_SEMIPLANAR}, Back{AX_NPU_CV_FDT_BGR, AX_FORMAT_BGR888},
        Back{AX_NPU_CV_FDT_RGB, AX_FORMAT_RGB888}, Back{AX_NPU_CV_FDT_GRAY, AX_FORMAT_INVALID},
        Back{AX_NPU_CV_FDT_YUYV, AX_FORMAT_INVALID}, Back{AX_NPU_CV_FDT_UNKNOWN, AX_FORMAT_INVALID}}) {
    AX_NPU_CV_Image image{};
    image.eDtype = b.dtype;
    EXPECT_EQ(sys::VideoFrameView(image).enImgFormat, b.format) << b.dtype;
  }
}

TEST(Views, CarryPlaneZeroBothWays) {
  AX_VIDEO_FRAME_T f{};
  f.u32Width = 640;
  f.u32Height = 360;
  f.enImgFormat = AX_FORMAT_YUV420_SEMIPLANAR;
  // The stride is wider than the picture (704 against 640), so a view that confused the two would
  // be caught. The frame size follows the stride: 704 * 360 * 3 / 2 = 380160.
  f.u32PicStride[0] = 704;
  f.u64PhyAddr[0] = 0x10002000;
  f.u64VirAddr[0] = 0x7F001000;  // an address a 32-bit process has too
  f.u32FrameSize = 704 * 360 * 3 / 2;
  const AX_NPU_CV_Image image = sys::NpuImageView(f);
  EXPECT_EQ(image.nWidth, 640u);
  EXPECT_EQ(image.nHeight, 360u);
  EXPECT_EQ(image.tStride.nW, 704u);
  EXPECT_EQ(image.tStride.nH, 0u);
  EXPECT_EQ(image.tStride.nC, 0u);
  EXPECT_EQ(image.nSize, f.u32FrameSize);
  EXPECT_EQ(image.pPhy, f.u64PhyAddr[0]);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(image.pVir), f.u64VirAddr[0]);

  const AX_VIDEO_FRAME_T back = sys::VideoFrameView(image);
  EXPECT_EQ(back.u32Width, 640u);
  EXPECT_EQ(back.u32Height, 360u);
  EXPECT_EQ(back.u32PicStride[0], 704u);
  EXPECT_EQ(back.u32FrameSize, f.u32FrameSize);
  EXPECT_EQ(back.u64PhyAddr[0], f.u64PhyAddr[0]);
  EXPECT_EQ(back.u64VirAddr[0], f.u64VirAddr[0]);
  EXPECT_EQ(back.enImgFormat, AX_FORMAT_YUV420_SEMIPLANAR);
  // The view describes memory without naming an SDK block, so the block id stays 0.
  EXPECT_EQ(back.u32BlkId[0], 0u);
}

TEST(Views, PayloadRecordsAreOwnedByTheFrameAndFoundByKind) {
  AX_VIDEO_FRAME_INFO_T capture{};
  capture.stVFrame.u32Width = 99;
  // Built by hand around a local record, so this frame owns nothing and is valid only while
  // `capture` lives.
  ax::NodeFrame c;
  c.Type = ax::NodeFrameCapture;
  c.Frame = &capture;
  ASSERT_NE(sys::VideoFrameOf(c), nullptr);
  EXPECT_EQ(sys::VideoFrameOf(c)->u32Width, 99u);  // the capture frame's leading video frame

  ax::NodeFrame copy;
  {
    AX_VIDEO_FRAME_T v{};
    v.u32Height = 7;
    // The record goes out of scope right after this, so the height read below must come from the
    // frame's own copy.
    copy = sys::VideoNodeFrame(v);
  }
  ASSERT_NE(sys::VideoFrameOf(copy), nullptr);
  EXPECT_EQ(sys::VideoFrameOf(copy)->u32Height, 7u);
  EXPECT_EQ(sys::NpuImageOf(copy), nullptr);
  EXPECT_EQ(sys::CmmOf(copy), nullptr);
  ax::NodeFrame n = sys::NpuNodeFrame(AX_NPU_CV_Image{.nWidth = 3});
  EXPECT_EQ(n.Type, ax::NodeFrameNpuImage);
  EXPECT_EQ(sys::NpuImageOf(n)->nWidth, 3u);
  EXPECT_EQ(sys::VideoFrameOf(n), nullptr);
}

TEST(Views, EncoderAndOutputTakeVideoFramesAndViewsOfNpuImages) {
  AX_VIDEO_FRAME_T got{};
  const ax::NodeFrame video = sys::VideoNodeFrame(AX_VIDEO_FRAME_T{.u32Width = 64, .u32BlkId = {5}});
  // `got` is used again for the later calls. Block id 5 from here must be gone after the NPU
  // image, which shows that the whole record is overwritten and not just the fields the view sets.
  ASSERT_TRUE(sys::VideoFrameOrView(video, &got));
  EXPECT_EQ(got.u32Width, 64u);
  EXPECT_EQ(got.u32BlkId[0], 5u);  // the record itself, block and all
  const ax::NodeFrame npu = sys::NpuNodeFrame(
      AX_NPU_CV_Image{.pPhy = 0x1000, .nWidth = 32, .eDtype = AX_NPU_CV_FDT_BGR, .tStride = {.nW = 48}});
  ASSERT_TRUE(sys::VideoFrameOrView(npu, &got));
  EXPECT_EQ(got.u32Width, 32u);
  EXPECT_EQ(got.u32PicStride[0], 48u);
  EXPECT_EQ(got.u64PhyAddr[0], 0x1000u);
  EXPECT_EQ(got.enImgFormat, AX_FORMAT_BGR888);
  EXPECT_EQ(got.u32BlkId[0], 0u);

  AX_VIDEO_FRAME_INFO_T capture{};
  ax::NodeFrame c;
  c.Type = ax::NodeFrameCapture;
  c.Frame = &capture;
  // Capture frames are refused here although VideoFrameOf accepts them.
  EXPECT_FALSE(sys::VideoFrameOrView(c, &got));
  EXPECT_FALSE(sys::VideoFrameOrView(ax::NodeFrame{}, &got));
  // The kind is right but there is no record behind it, which must give false and not a read
  // through null.
  ax::NodeFrame empty;
  empty.Type = ax::NodeFrameNpuImage;
  EXPECT_FALSE(sys::VideoFrameOrView(empty, &got));
}

}  // namespace
