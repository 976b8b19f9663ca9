// The process-wide pool of reusable byte buffers behind type-5 frames: the fan-out copy takes one
// for each packet it queues and the consumer's release gives it back, so the recording branch
// allocates no buffer per packet once the pool has grown to what is in flight. Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "visiond/ax/ax/error.h"
#include "visiond/ax/ax/types.h"

namespace node {

// A type-5 frame on a pool buffer holding a copy of `bytes` (Frame the buffer, Size its length;
// no other field set). It goes back with ReleasePooledBytes, once.
ax::NodeFrame PooledBytesFrame(std::span<const uint8_t> bytes);

// Gives a type-5 frame's buffer back to the pool; other kinds need nothing. A buffer the pool did
// not hand out, or one already given back, is refused with an error and left alone.
ax::Error ReleasePooledBytes(const ax::NodeFrame& frame);

// The bytes of a packet frame: type 4 (Size bytes at Frame) or type 5 (its buffer). Empty for
// other kinds, a null payload or a negative size.
std::span<const uint8_t> PacketBytes(const ax::NodeFrame& frame);

struct BytePoolStats {
  size_t idle = 0;   // buffers waiting in the pool
  size_t inUse = 0;  // buffers handed out and not yet given back
};
BytePoolStats BytePoolState();

}  // namespace node
