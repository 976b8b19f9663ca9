// Package pool: the media SDK's frame-buffer pools. Stateless; safe to call from any task.
#pragma once

#include <cstdint>

#include "visiond/ax/ax/error.h"
#include "visiond/ax/ax/types.h"

namespace pool {

ax::Error Init();
ax::Error Exit();  // at start-up: clears pools left by an earlier run

// The common pools for pictures of width x height: 4 raw 12-bit blocks, 8 NV12 blocks.
ax::Error SetConfig(int width, int height);

// A block of `size` bytes from the pool; pool id -1 takes it from the common pools.
ax::Result<ax::Blk> GetBlock(int size, int poolId);
ax::Error ReleaseBlock(const ax::Blk& blk);

// A kind-0 frame on a new block: the SDK video frame (line stride = width rounded up to 64)
// and its Blk; Width, Height, Size, Format and Stride of the NodeFrame stay 0.
ax::Result<ax::NodeFrame> GetVideoFrame(int width, int height, ax::AX_IMG_FORMAT_E format, int poolId);

// A private pool of config.BlkCnt blocks for config.WidthStride x config.Height pictures of
// config.PixelFmt, each rounded up to 32 KiB. Writes BlkSize (always) and PoolId (on success)
// back into the request.
ax::Result<int> CreatePool(ax::PoolConfig& config);
ax::Error MarkDestroyPool(int poolId);

// Bytes of a picture as pools size it: the SDK's image size of the width rounded up to 64.
uint32_t ImageSize(int width, int height, ax::AX_IMG_FORMAT_E format);

}  // namespace pool
