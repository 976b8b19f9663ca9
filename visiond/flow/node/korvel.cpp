/*
 * Turns the raw frames of a camera into pictures that the pump takes one at a time. NewKORVEL
 * checks the sizes, makes the pool and only then starts the reader, which calls Take for each raw
 * frame. Take gets a pool block, CopyPicture fills it, and Send blocks until GetFrame receives it.
 * From then on the caller holds the block and returns it through ReleaseFrame.
 */
#include "visiond/flow/node/korvel.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/log.h"
#include "visiond/ax/ax/imagesize.h"
#include "visiond/ax/pool/pool.h"
#include "visiond/ax/sys/views.h"

namespace node {
namespace {

constexpr int kLineAlignPixels = 64;
constexpr int kPoolBlocks = 2;
constexpr int kBytesPerPixel = 2;  // the camera's pictures: two bytes a pixel

}  // namespace

KORVEL::KORVEL(int frameWidth, int /*frameHeight*/, int width, int height, ax::AX_IMG_FORMAT_E imageFormat, int rawSize)
    : SourceNode("KORVEL", ax::AX_ID_MIN),
      width_(width),
      height_(height),
      frameWidth_(frameWidth),
      imageFormat_(imageFormat),
      rawSize_(rawSize) {}

// Closing here, while the object is still whole, lets the base reach this class's Unlock; it also
// wakes a reader blocked in Send, so that it can be joined.
KORVEL::~KORVEL() { Close(); }

ax::Error CheckKORVELSizes(int frameWidth, int frameHeight, int width, int height, ax::AX_IMG_FORMAT_E imageFormat) {
  // A raw side of zero or below gives a raw size of 0, which the test below refuses.
  const int rawSize =
      frameWidth > 0 && frameHeight > 0 ? ax::CalculateBufferSize(frameWidth, frameHeight, imageFormat, false) : 0;
  // Every picture line must lie inside the raw frame: the last one ends at
  // frameWidth x (2 x height - 1) + 2 x width.
  const int64_t lastLineEnd =
      static_cast<int64_t>(frameWidth) * (2 * static_cast<int64_t>(height) - 1) + kBytesPerPixel * int64_t{width};
  if (width <= 0 || height <= 0 || rawSize <= 0 || lastLineEnd > rawSize) {
    return ax::Errorf("KORVEL: a %dx%d picture does not fit in a %dx%d raw frame of %d bytes", width, height,
                      frameWidth, frameHeight, rawSize);
  }
  return {};
}

ax::Result<std::unique_ptr<KORVEL>> NewKORVEL(int frameWidth, int frameHeight, int width, int height,
                                              ax::AX_IMG_FORMAT_E imageFormat) {
  if (ax::Error err = CheckKORVELSizes(frameWidth, frameHeight, width, height, imageFormat)) return err;
  const int rawSize = ax::CalculateBufferSize(frameWidth, frameHeight, imageFormat, false);
  std::unique_ptr<KORVEL> n(new KORVEL(frameWidth, frameHeight, width, height, imageFormat, rawSize));
  ax::PoolConfig pool{.Width = width,
                      .WidthStride = (width + kLineAlignPixels - 1) / kLineAlignPixels * kLineAlignPixels,
                      .Height = height,
                      .BlkCnt = kPoolBlocks,
                      .PixelFmt = imageFormat};
  ax::Result<int> id = pool::CreatePool(pool);
  if (!id.ok()) return id.error();
  n->poolId_ = *id;
  // Started last, since Take may run at once and needs poolId_. The raw pointer stays good when
  // the unique_ptr is moved out, as the node itself does not move.
  n->camera_.Start(n->Label(), rawSize, [p = n.get()](std::span<const uint8_t> raw) { return p->Take(raw); });
  return n;
}

FrameResult KORVEL::GetFrame(Node*) {
  std::optional<ax::NodeFrame> f = frameCh_.Recv();
  if (!f) return ClosedError();
  return std::move(*f);
}

ax::Error KORVEL::ReleaseFrame(const ax::NodeFrame& frame) { return pool::ReleaseBlock(frame.Blk); }

void KORVEL::CopyPicture(const uint8_t* raw, ax::NodeFrame& frame) const {
  const AX_VIDEO_FRAME_T* v = sys::VideoFrameOf(frame);
  const size_t strideBytes = kBytesPerPixel * static_cast<size_t>(v != nullptr ? v->u32PicStride[0] : width_);
  const size_t lineBytes = kBytesPerPixel * static_cast<size_t>(width_);
  const size_t blockBytes = static_cast<size_t>(std::max(frame.Blk.Size, 0));
  auto* block = static_cast<uint8_t*>(frame.Blk.VirAddr);
  for (int i = 0; i < height_; ++i) {
    const size_t to = strideBytes * i;
    // Without this stop, blockBytes - to would wrap round to a huge size once the lines pass the
    // block's end.
    if (to >= blockBytes) break;
    const size_t from = static_cast<size_t>(frameWidth_) * (2 * static_cast<size_t>(i) + 1);
    std::memcpy(block + to, raw + from, std::min(lineBytes, blockBytes - to));
  }
  frame.Width = width_;
  frame.Height = height_;
  frame.Format = imageFormat_;
  frame.Stride = static_cast<int>(strideBytes / kBytesPerPixel);
}

bool KORVEL::Take(std::span<const uint8_t> raw) {
  ax::Result<ax::NodeFrame> frame = pool::GetVideoFrame(width_, height_, imageFormat_, poolId_);
  if (!frame.ok()) {
    // Only the first failure in a row is logged; returning true keeps the reader going, so
    // pictures resume once a block is free.
    if (poolFailures_++ == 0) {
      LOGF("[%s] no picture frame: %s; raw frames dropped", Label().c_str(), frame.error().c_str());
    }
    return true;
  }
  if (poolFailures_ > 0) {
    LOGF("[%s] picture frames again after %d dropped", Label().c_str(), poolFailures_);
    poolFailures_ = 0;
  }
  CopyPicture(raw.data(), *frame);
  // Kept apart because the frame is moved into Send, and a failed hand-over must still give its
  // block back.
  const ax::Blk blk = frame->Blk;
  if (!frameCh_.Send(std::move(*frame))) {
    pool::ReleaseBlock(blk);  // the node is going away
    return false;
  }
  return true;
}

}  // namespace node
