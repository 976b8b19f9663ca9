/*
 * Runs the pool package against the test SDK, whose AX_TEST_ calls reset it, make a chosen call
 * fail and count the blocks in use. An ax::Error tests true when something went wrong, so
 * EXPECT_FALSE around a call means that it succeeded. The fixture starts each of its tests on a
 * reset SDK with sys initialised, and a test must give back what it took before it ends. The tests
 * go from size arithmetic through frames on common-pool blocks to the life of private pools:
 * created, drained, marked and gone.
 */
#include "visiond/ax/pool/pool.h"

#include <gtest/gtest.h>

#include <cstring>

#include "ax_sys_api.h"
#include "ax_test.h"
#include "ax_vin_api.h"
#include "visiond/ax/sys/sys.h"
#include "visiond/ax/sys/views.h"

namespace {

// Shared start and end state for the tests that touch blocks; the size test does without it
// because it only computes.
class Pool : public ::testing::Test {
 protected:
  void SetUp() override {
    AX_TEST_Reset();
    ASSERT_FALSE(sys::Init());
  }
  void TearDown() override {
    // Counted before the reset, so a test that leaves a block taken fails here.
    EXPECT_EQ(AX_TEST_BlocksInUse(), 0u);
    AX_TEST_Reset();
  }
};

TEST(ImageSize, FollowsTheSdkFormulaPerFormat) {
  // Height comes before width, as in the SDK call; pool::ImageSize takes the width first.
  struct Case {
    uint32_t h, w;
    AX_IMG_FORMAT_E format;
    bool compressed;
    uint32_t bytes;
  };
  // A raw line fills whole 16-byte units: 100 pixels of 8 bits need 6.25, so 7. Ten-bit lines take
  // 9 units, more than the 8 that tight packing would need. Compression adds 96 bytes a line to
  // the semi-planar picture and 32 to the raw ones, but nothing to BGR888.
  const Case cases[] = {
      {2160, 3840, AX_FORMAT_YUV420_SEMIPLANAR, false, 12441600},
      {2160, 3840, AX_FORMAT_BAYER_RAW_12BPP, false, 2160 * 16 * 384},  // 13,271,040
      {2160, 3840, AX_FORMAT_YUV420_SEMIPLANAR_VU, true, 12441600 + 2160 * 96},
      {100, 100, AX_FORMAT_BAYER_RAW_8BPP, false, 100 * 16 * 7},
      {100, 100, AX_FORMAT_BAYER_RAW_10BPP, true, 100 * 16 * 9 + 100 * 32},
      {100, 100, AX_FORMAT_BAYER_RAW_14BPP, false, 100 * 16 * 12},
      {100, 100, AX_FORMAT_BAYER_RAW_16BPP, false, 100 * 16 * 13 + 100 * 100 / 64},
      {100, 100, AX_FORMAT_BAYER_RAW_16BPP, true, 100 * 16 * 13 + 156 + 12 * 32 + 100 * 32},
      {100, 100, AX_FORMAT_BGR888, true, 100 * 100 * 2},  // every other format: two bytes a pixel
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AX_VIN_GetImgBufferSize(c.h, c.w, c.format, c.compressed ? AX_TRUE : AX_FALSE), c.bytes)
        << c.w << "x" << c.h << " format " << c.format;
  }
  // The pools' image size rounds the width up to 64 first.
  EXPECT_EQ(pool::ImageSize(1000, 1080, ax::AX_FORMAT_YUV420_SEMIPLANAR), 1024u * 1080 * 3 / 2);
  // 300 rounds up to 5 x 64 = 320, and the packed format takes two bytes a pixel: 122,880 bytes.
  EXPECT_EQ(pool::ImageSize(300, 192, ax::AX_FORMAT_YUV422_INTERLEAVED_YUYV), 320u * 192 * 2);
}

TEST_F(Pool, GetVideoFrameRoundsTheStrideUpTo64AndSizesTheBlock) {
  ASSERT_FALSE(pool::SetConfig(1920, 1080));
  ASSERT_FALSE(pool::Init());
  struct Case {
    int width;
    uint32_t stride;
    uint32_t size;
  };
  // 1920 is already 30 x 64 and stays; 1000 grows to 1024, which gives 1,658,880 bytes. Both fit
  // the NV12 blocks planned for 1920 x 1080.
  for (const Case& c : {Case{1920, 1920, 3110400}, Case{1000, 1024, 1024 * 1080 * 3 / 2}}) {
    ax::Result<ax::NodeFrame> got = pool::GetVideoFrame(c.width, 1080, ax::AX_FORMAT_YUV420_SEMIPLANAR, -1);
    ASSERT_TRUE(got.ok()) << got.error().str();
    const ax::NodeFrame& frame = *got;
    const AX_VIDEO_FRAME_T* f = sys::VideoFrameOf(frame);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(frame.Type, ax::NodeFrameVideo);
    EXPECT_EQ(f->u32Width, static_cast<uint32_t>(c.width));
    EXPECT_EQ(f->u32Height, 1080u);
    EXPECT_EQ(f->u32PicStride[0], c.stride);
    EXPECT_EQ(f->u32FrameSize, c.size);
    // The SDK frame and the Blk have to name the same memory, or releasing the Blk would free
    // something other than what the frame points at.
    EXPECT_EQ(f->u32BlkId[0], static_cast<uint32_t>(frame.Blk.Id));
    EXPECT_EQ(f->u64PhyAddr[0], frame.Blk.PhyAddr);
    EXPECT_EQ(f->u64VirAddr[0], reinterpret_cast<uintptr_t>(frame.Blk.VirAddr));
    EXPECT_EQ(frame.Blk.Size, static_cast<int>(c.size));
    // Only plane 0 is filled in, even though NV12 has a second plane.
    EXPECT_EQ(f->u32PicStride[1], 0u);
    EXPECT_EQ(f->u64PhyAddr[1], 0u);
    // Left for the callers to set.
    EXPECT_EQ(frame.Width, 0);
    EXPECT_EQ(frame.Stride, 0);
    EXPECT_EQ(frame.Format, ax::AX_FORMAT_INVALID);
    std::memset(frame.Blk.VirAddr, 0, c.size);  // the whole frame is ours to write
    EXPECT_FALSE(pool::ReleaseBlock(frame.Blk));
  }
}

TEST_F(Pool, CreatePoolRoundsBlocksUpTo32KiBAndWritesTheRequestBack) {
  struct Case {
    int widthStride;
    int blkSize;
  };
  // 256 x 192 x 2 is 98,304, exactly 3 x 32 KiB, so nothing is added. 300 becomes 320, and its
  // 122,880 bytes go up to 4 x 32 KiB = 131,072.
  for (const Case& c : {Case{256, 98304}, Case{300, 131072}}) {
    ax::PoolConfig config{.Width = c.widthStride,
                          .WidthStride = c.widthStride,
                          .Height = 192,
                          .BlkCnt = 2,
                          .PoolId = -7,
                          .PixelFmt = ax::AX_FORMAT_YUV422_INTERLEAVED_YUYV,
                          .Name = "ignored"};
    AX_TEST_ClearCallLog();
    ax::Result<int> id = pool::CreatePool(config);
    ASSERT_TRUE(id.ok()) << id.error().str();
    EXPECT_EQ(config.BlkSize, c.blkSize);
    EXPECT_EQ(config.PoolId, *id);
    // The SDK made blocks of exactly that size: one more byte does not fit.
    EXPECT_FALSE(pool::GetBlock(c.blkSize + 1, *id).ok());
    ax::Result<ax::Blk> a = pool::GetBlock(c.blkSize, *id);
    ax::Result<ax::Blk> b = pool::GetBlock(c.blkSize, *id);
    ASSERT_TRUE(a.ok() && b.ok());
    // 16 bytes would fit either block, so only the lack of a free one can make this fail.
    ax::Result<ax::Blk> none = pool::GetBlock(16, *id);  // two blocks, both taken
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().str(), "POOL 0xFFFFFFFF");
    EXPECT_FALSE(pool::ReleaseBlock(*a));
    EXPECT_FALSE(pool::ReleaseBlock(*b));
    EXPECT_FALSE(pool::MarkDestroyPool(*id));
  }
}

TEST_F(Pool, FailedCreatePoolLeavesThePoolIdButSetsTheBlockSize) {
  ax::PoolConfig config{
      .WidthStride = 64, .Height = 64, .BlkCnt = 1, .PoolId = 42, .PixelFmt = ax::AX_FORMAT_YUV420_SEMIPLANAR};
  AX_TEST_InjectFailure("AX_POOL_CreatePool", 1);
  ax::Result<int> id = pool::CreatePool(config);
  ASSERT_FALSE(id.ok());
  EXPECT_EQ(id.error().str(), "POOL 0xFFFFFFFF");
  EXPECT_EQ(config.PoolId, 42);
  // 64 x 64 x 3 / 2 is 6,144 bytes, rounded up to one 32 KiB step before the SDK is asked.
  EXPECT_EQ(config.BlkSize, 32768);
}

TEST_F(Pool, CommonPoolsFollowThePlanAndRunOut) {
  ASSERT_FALSE(pool::Exit());
  ASSERT_FALSE(pool::SetConfig(640, 480));
  ASSERT_FALSE(pool::Init());
  // Pool 1 of the plan: eight NV12 blocks.
  std::vector<ax::Blk> taken;
  // Takes NV12 blocks of 460,800 bytes until the pools refuse; a raw block holds 64 x 16 x 480 =
  // 491,520, so 8 + 4 requests succeed.
  for (;;) {
    ax::Result<ax::Blk> b = pool::GetBlock(640 * 480 * 3 / 2, -1);
    if (!b.ok()) break;
    taken.push_back(*b);
  }
  // The raw pool's blocks are larger (640 x 480 raw 12-bit), so they serve NV12 requests too.
  EXPECT_EQ(taken.size(), 12u);
  EXPECT_EQ(AX_TEST_BlocksInUse(), 12u);
  // The refused Exit must leave the pools intact, since the releases that follow still succeed.
  EXPECT_TRUE(pool::Exit());  // blocks still taken
  for (const ax::Blk& b : taken) EXPECT_FALSE(pool::ReleaseBlock(b));
  EXPECT_TRUE(pool::ReleaseBlock(taken[0]));  // given back twice
  EXPECT_FALSE(pool::Exit());
  EXPECT_FALSE(pool::GetBlock(16, -1).ok());
}

TEST_F(Pool, AMarkedPoolGoesWhenItsLastBlockComesBack) {
  ax::PoolConfig config{.WidthStride = 64, .Height = 64, .BlkCnt = 2, .PixelFmt = ax::AX_FORMAT_YUV420_SEMIPLANAR};
  ax::Result<int> id = pool::CreatePool(config);
  ASSERT_TRUE(id.ok());
  // One of the two blocks stays free, so the refusal after the mark comes from the mark and not
  // from an empty pool.
  ax::Result<ax::Blk> b = pool::GetBlock(100, *id);
  ASSERT_TRUE(b.ok());
  EXPECT_FALSE(pool::MarkDestroyPool(*id));
  EXPECT_FALSE(pool::GetBlock(100, *id).ok());  // nothing more handed out
  static_cast<uint8_t*>(b->VirAddr)[0] = 1;     // the taken block stays usable
  EXPECT_FALSE(pool::ReleaseBlock(*b));
  EXPECT_TRUE(pool::MarkDestroyPool(*id));  // gone
}

}  // namespace
