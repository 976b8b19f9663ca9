/*
 * Feeds camera pictures into the pipeline from a reader thread that outlasts the loss of the
 * camera. The reader loops through search, bulk read, pool block, copy and hand-over, and GetFrame
 * takes the other end of that hand-over. A block belongs to the reader until the send succeeds;
 * afterwards the receiver returns it through ReleaseFrame. The raw buffer serves every transfer,
 * so each picture is copied out before the next read.
 */
#include "korvel/korvel_node.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/log.h"
#include "visiond/ax/ax/imagesize.h"
#include "visiond/ax/pool/pool.h"
#include "visiond/ax/sys/views.h"

namespace korvel {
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

// Close must come before the join: it ends a hand-over the reader may be waiting in, and without
// it the join could wait forever.
KORVEL::~KORVEL() {
  Close();
  if (reader_.joinable()) reader_.join();
}

ax::Error CheckSizes(int frameWidth, int frameHeight, int width, int height, ax::AX_IMG_FORMAT_E imageFormat) {
  const int rawSize =
      frameWidth > 0 && frameHeight > 0 ? ax::CalculateBufferSize(frameWidth, frameHeight, imageFormat, false) : 0;
  // Every picture line must lie inside the raw frame: the last one ends at
  // frameWidth x (2 x height - 1) + 2 x width.
  const int64_t lastLineEnd =
      static_cast<int64_t>(frameWidth) * (2 * static_cast<int64_t>(height) - 1) + kBytesPerPixel * int64_t{width};
  // With the defaults the last line ends at 512 x 383 + 2 x 256 = 196608, the end of raw row 191,
  // so the row after it goes unused. The sum is 64 bits wide because large sizes would overflow an
  // int.
  if (width <= 0 || height <= 0 || rawSize <= 0 || lastLineEnd > rawSize) {
    return ax::Errorf("KORVEL: a %dx%d picture does not fit in a %dx%d raw frame of %d bytes", width, height,
                      frameWidth, frameHeight, rawSize);
  }
  return {};
}

ax::Result<std::unique_ptr<KORVEL>> NewKORVEL(int frameWidth, int frameHeight, int width, int height,
                                              ax::AX_IMG_FORMAT_E imageFormat) {
  if (ax::Error err = CheckSizes(frameWidth, frameHeight, width, height, imageFormat)) return err;
  const int rawSize = ax::CalculateBufferSize(frameWidth, frameHeight, imageFormat, false);
  std::unique_ptr<KORVEL> n(new KORVEL(frameWidth, frameHeight, width, height, imageFormat, rawSize));
  // The stride is rounded up to a multiple of 64 pixels: 256 stays 256, while 300 gives 363 / 64 =
  // 5 and so 320.
  ax::PoolConfig pool{.Width = width,
                      .WidthStride = (width + kLineAlignPixels - 1) / kLineAlignPixels * kLineAlignPixels,
                      .Height = height,
                      .BlkCnt = kPoolBlocks,
                      .PixelFmt = imageFormat};
  ax::Result<int> id = pool::CreatePool(pool);
  if (!id.ok()) return id.error();
  n->poolId_ = *id;
  // Started once poolId_ is set, because the reader takes its blocks from that pool. The plain
  // pointer stays good when the unique_ptr is handed on, as the node itself does not move.
  n->reader_ = std::jthread([p = n.get()] { p->Read(); });
  return n;
}

node::FrameResult KORVEL::GetFrame(node::Node*) {
  std::optional<ax::NodeFrame> f = frameCh_.Recv();
  if (!f) return ClosedError();
  return std::move(*f);
}

ax::Error KORVEL::ReleaseFrame(const ax::NodeFrame& frame) { return pool::ReleaseBlock(frame.Blk); }

void KORVEL::CopyPicture(const uint8_t* raw, ax::NodeFrame& frame) const {
  const AX_VIDEO_FRAME_T* v = sys::VideoFrameOf(frame);
  const size_t strideBytes = kBytesPerPixel * static_cast<size_t>(v != nullptr ? v->u32PicStride[0] : width_);
  const size_t lineBytes = kBytesPerPixel * static_cast<size_t>(width_);
  // A block smaller than the picture cuts the copy short: lines that start past its end are left
  // out, and one that runs over it is clipped.
  const size_t blockBytes = static_cast<size_t>(std::max(frame.Blk.Size, 0));
  auto* block = static_cast<uint8_t*>(frame.Blk.VirAddr);
  for (int i = 0; i < height_; ++i) {
    const size_t to = strideBytes * i;
    if (to >= blockBytes) break;
    const size_t from = static_cast<size_t>(frameWidth_) * (2 * static_cast<size_t>(i) + 1);
    std::memcpy(block + to, raw + from, std::min(lineBytes, blockBytes - to));
  }
  frame.Width = width_;
  frame.Height = height_;
  frame.Format = imageFormat_;
  frame.Stride = static_cast<int>(strideBytes / kBytesPerPixel);
}

void KORVEL::Read() {
  std::vector<uint8_t> raw(static_cast<size_t>(rawSize_));
  std::unique_ptr<Device> camera;
  std::chrono::milliseconds pause = kSearchPauseFirst;
  std::string searchFailure;  // the reason last logged for not finding the camera
  int poolFailures = 0;       // frames dropped in a row for want of a block
  while (!Closed()) {
    if (!camera) {
      ax::Result<std::unique_ptr<Device>> found = NewDevice();
      if (!found.ok()) {
        if (found.error().str() != searchFailure) {
          searchFailure = found.error().str();
          LOGF("[%s] camera not found: %s; searching on", Label().c_str(), searchFailure.c_str());
        }
        if (!Sleep(pause)) return;
        // Failed searches in a row wait 100, 200, 400, 800 and 1600 ms, then 2000 ms each time.
        pause = std::min(pause * 2, kSearchPauseMax);
        continue;
      }
      camera = std::move(*found);
      pause = kSearchPauseFirst;
      searchFailure.clear();
      LOGF("[%s] camera found at %s", Label().c_str(), camera->usbDevice->Path().c_str());
    }
    susb::Transfer t = camera->usbDevice->BulkTransfer(camera->dataInEndpoint.Descriptor.EndpointAddress, raw);
    if (t.err) {
      LOGF("[%s] raw frame read failed: %s (count %d); searching the camera again", Label().c_str(), t.err.c_str(),
           t.count);
      camera.reset();  // closing the file ends the claim
      continue;
    }
    if (t.count != rawSize_) {
      LOGF("[%s] short raw frame: %d of %d bytes; searching the camera again", Label().c_str(), t.count, rawSize_);
      camera->Close();
      camera.reset();
      continue;
    }
    ax::Result<ax::NodeFrame> frame = pool::GetVideoFrame(width_, height_, imageFormat_, poolId_);
    if (!frame.ok()) {
      // Logged for the first frame of a run only; the camera is kept and read on meanwhile.
      if (poolFailures++ == 0) {
        LOGF("[%s] no picture frame: %s; raw frames dropped", Label().c_str(), frame.error().c_str());
      }
      continue;
    }
    if (poolFailures > 0) {
      LOGF("[%s] picture frames again after %d dropped", Label().c_str(), poolFailures);
      poolFailures = 0;
    }
    CopyPicture(raw.data(), *frame);
    // Kept aside because the frame is moved into the send, and its block must still be given back
    // if that fails.
    const ax::Blk blk = frame->Blk;
    if (!frameCh_.Send(std::move(*frame))) {
      pool::ReleaseBlock(blk);  // the node is going away
      return;
    }
  }
}

}  // namespace korvel
