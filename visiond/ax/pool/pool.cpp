/*
 * Wraps the SDK's memory pools: it plans the common pools, creates private ones, and hands out
 * blocks either bare or described as video frames. Block sizes for the common plan, for frames and
 * for private pools all come from one size calculation, so they agree for the same dimensions and
 * format. SDK failures come back as errors tagged POOL. A block obtained here stays with the
 * caller, who gives it back through its id.
 */
#include "visiond/ax/pool/pool.h"

#include <cstring>

#include "ax_sys_api.h"
#include "ax_vin_api.h"
#include "common/align.h"
#include "visiond/ax/sys/views.h"

namespace pool {
namespace {

constexpr AX_U64 kMetaBytes = 4096;
constexpr uint32_t kPrivateBlockAlignBytes = 0x8000;
constexpr AX_U32 kRawBlocks = 4;
constexpr AX_U32 kYuvBlocks = 8;
constexpr const char* kPrivatePartition = "anonymous";

// The SDK answers -1 for "no block" and "no pool".
ax::Error NoResource() { return ax::Error::Sdk("POOL", -1); }

}  // namespace

// The width is first turned into a line stride, so a block also holds the padding at the end of
// each row.
uint32_t ImageSize(int width, int height, ax::AX_IMG_FORMAT_E format) {
  return AX_VIN_GetImgBufferSize(static_cast<AX_U32>(height), common::LineStride(static_cast<uint32_t>(width)),
                                 static_cast<AX_IMG_FORMAT_E>(format), AX_FALSE);
}

ax::Error Init() {
  if (AX_S32 s = AX_POOL_Init()) return ax::Error::Sdk("POOL", s);
  return {};
}

ax::Error Exit() {
  if (AX_S32 s = AX_POOL_Exit()) return ax::Error::Sdk("POOL", s);
  return {};
}

// Two common pools sized for the given picture: 4 blocks for 12-bit raw frames and 8 for YUV
// 4:2:0. The zeroed plan leaves its remaining entries empty.
ax::Error SetConfig(int width, int height) {
  AX_POOL_FLOORPLAN_T plan{};
  plan.CommPool[0].MetaSize = kMetaBytes;
  plan.CommPool[0].BlkSize = ImageSize(width, height, ax::AX_FORMAT_BAYER_RAW_12BPP);
  plan.CommPool[0].BlkCnt = kRawBlocks;
  plan.CommPool[0].CacheMode = AX_POOL_CACHE_MODE_NONCACHE;
  plan.CommPool[0].IsMergeMode = AX_FALSE;
  plan.CommPool[1].MetaSize = kMetaBytes;
  plan.CommPool[1].BlkSize = ImageSize(width, height, ax::AX_FORMAT_YUV420_SEMIPLANAR);
  plan.CommPool[1].BlkCnt = kYuvBlocks;
  plan.CommPool[1].CacheMode = AX_POOL_CACHE_MODE_NONCACHE;
  plan.CommPool[1].IsMergeMode = AX_FALSE;
  if (AX_S32 s = AX_POOL_SetConfig(&plan)) return ax::Error::Sdk("POOL", s);
  return {};
}

ax::Result<ax::Blk> GetBlock(int size, int poolId) {
  // A negative size would turn into a huge unsigned one in the cast below.
  if (size < 0) return ax::Errorf("GetBlock: invalid size %d", size);
  const AX_BLK blk = AX_POOL_GetBlock(static_cast<AX_POOL>(poolId), static_cast<AX_U64>(size), nullptr);
  if (blk == AX_INVALID_BLOCKID) return NoResource();
  const AX_U64 phys = AX_POOL_Handle2PhysAddr(blk);
  void* virt = AX_POOL_GetBlockVirAddr(blk);
  if (phys == 0 || virt == nullptr) {
    // The block is already taken at this point; without the release it would be lost to the pool.
    AX_POOL_ReleaseBlock(blk);
    return NoResource();
  }
  return ax::Blk{.Id = static_cast<int>(blk), .PhyAddr = phys, .VirAddr = virt, .Size = size};
}

ax::Error ReleaseBlock(const ax::Blk& blk) {
  if (AX_S32 s = AX_POOL_ReleaseBlock(static_cast<AX_BLK>(blk.Id))) return ax::Error::Sdk("POOL", s);
  return {};
}

// Takes a block and describes it as a frame whose plane 0 starts at the block's first byte. Only
// that plane's stride and addresses are filled in; the other planes stay zero.
ax::Result<ax::NodeFrame> GetVideoFrame(int width, int height, ax::AX_IMG_FORMAT_E format, int poolId) {
  const uint32_t size = ImageSize(width, height, format);
  // A size beyond the range of int turns negative here and is refused by GetBlock.
  ax::Result<ax::Blk> blk = GetBlock(static_cast<int>(size), poolId);
  if (!blk.ok()) return blk.error();
  AX_VIDEO_FRAME_T f{};
  f.u32Width = static_cast<AX_U32>(width);
  f.u32Height = static_cast<AX_U32>(height);
  f.enImgFormat = static_cast<AX_IMG_FORMAT_E>(format);
  f.u32PicStride[0] = common::LineStride(static_cast<uint32_t>(width));
  f.u64PhyAddr[0] = blk->PhyAddr;
  f.u64VirAddr[0] = reinterpret_cast<uintptr_t>(blk->VirAddr);
  f.u32BlkId[0] = static_cast<AX_BLK>(blk->Id);
  f.u32FrameSize = size;
  ax::NodeFrame frame = sys::VideoNodeFrame(f);
  // The frame carries its block, so that its holder can pass it to ReleaseBlock.
  frame.Blk = *blk;
  return frame;
}

ax::Result<int> CreatePool(ax::PoolConfig& config) {
  // Rounded up to a multiple of 32768: 100000 bytes become 131072.
  const uint32_t blkSize =
      common::AlignUp(ImageSize(config.WidthStride, config.Height, config.PixelFmt), kPrivateBlockAlignBytes);
  // Written back before the pool is requested, so it is set even when creation fails; PoolId
  // changes only on success.
  config.BlkSize = static_cast<int>(blkSize);
  AX_POOL_CONFIG_T request{};
  request.MetaSize = kMetaBytes;
  request.BlkSize = blkSize;
  request.BlkCnt = static_cast<AX_U32>(config.BlkCnt);
  request.IsMergeMode = AX_FALSE;
  request.CacheMode = AX_POOL_CACHE_MODE_NONCACHE;
  // Copying one byte less than the field holds keeps the zero at its end, as the request starts
  // out zeroed.
  std::strncpy(request.PartitionName, kPrivatePartition, sizeof request.PartitionName - 1);
  const AX_POOL id = AX_POOL_CreatePool(&request);
  if (id == AX_INVALID_POOLID) return NoResource();
  config.PoolId = static_cast<int>(id);
  return static_cast<int>(id);
}

ax::Error MarkDestroyPool(int poolId) {
  if (AX_S32 s = AX_POOL_MarkDestroyPool(static_cast<AX_POOL>(poolId))) return ax::Error::Sdk("POOL", s);
  return {};
}

}  // namespace pool
