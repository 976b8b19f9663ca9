#include "visiond/flow/byte_pool.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_set>
#include <vector>

namespace node {
namespace {

using Buffer = std::vector<uint8_t>;

// Idle buffers kept beyond this are freed: more than the recording queue ever holds.
constexpr size_t kMaxIdleBuffers = 256;

struct Pool {
  std::mutex mu;
  std::vector<std::unique_ptr<Buffer>> idle;
  std::unordered_set<const Buffer*> inUse;  // what release may accept
};

Pool& ThePool() {
  static Pool* pool = new Pool;  // lives for the process: frames may be released at exit
  return *pool;
}

}  // namespace

ax::NodeFrame PooledBytesFrame(std::span<const uint8_t> bytes) {
  Pool& p = ThePool();
  std::unique_ptr<Buffer> buf;
  {
    std::lock_guard lock(p.mu);
    if (!p.idle.empty()) {
      buf = std::move(p.idle.back());
      p.idle.pop_back();
    }
  }
  if (!buf) buf = std::make_unique<Buffer>();
  buf->resize(bytes.size());  // keeps its capacity: no allocation once it has grown
  if (!bytes.empty()) std::memcpy(buf->data(), bytes.data(), bytes.size());
  ax::NodeFrame f;
  f.Type = ax::NodeFramePooledBytes;
  f.Size = static_cast<int>(bytes.size());
  Buffer* raw = buf.release();
  f.Frame = raw;
  std::lock_guard lock(p.mu);
  p.inUse.insert(raw);
  return f;
}

ax::Error ReleasePooledBytes(const ax::NodeFrame& frame) {
  if (frame.Type != ax::NodeFramePooledBytes) return {};
  auto* raw = static_cast<Buffer*>(frame.Frame);
  Pool& p = ThePool();
  std::unique_ptr<Buffer> freed;
  std::lock_guard lock(p.mu);
  if (p.inUse.erase(raw) == 0) return ax::Error("byte pool: buffer was not handed out or is already back");
  std::unique_ptr<Buffer> buf(raw);
  if (p.idle.size() < kMaxIdleBuffers) {
    p.idle.push_back(std::move(buf));
  } else {
    freed = std::move(buf);  // destroyed after the lock, by declaration order
  }
  return {};
}

std::span<const uint8_t> PacketBytes(const ax::NodeFrame& frame) {
  if (frame.Frame == nullptr || frame.Size < 0) return {};
  if (frame.Type == ax::NodeFrameBytes) {
    return {static_cast<const uint8_t*>(frame.Frame), static_cast<size_t>(frame.Size)};
  }
  if (frame.Type == ax::NodeFramePooledBytes) {
    const auto* buf = static_cast<const Buffer*>(frame.Frame);
    return {buf->data(), std::min(buf->size(), static_cast<size_t>(frame.Size))};
  }
  return {};
}

BytePoolStats BytePoolState() {
  Pool& p = ThePool();
  std::lock_guard lock(p.mu);
  return {p.idle.size(), p.inUse.size()};
}

}  // namespace node
