// KORVEL: the source node of a "usb" channel. A reader task finds the infrared camera
// (device.h), reads one raw frame per bulk transfer into a buffer it keeps, cuts the picture
// out of it into a frame of the node's own pool and hands the frame over on a rendezvous, so at
// most one filled frame waits and no raw frame is read meanwhile.
//
// Raw frame: CalculateBufferSize(frameWidth, frameHeight, imageFormat) bytes in rows of
// 2 x frameWidth; picture line i is the 2 x width bytes from byte frameWidth x (2i + 1), the
// right half of raw row i with the defaults (512 x 193 raw, 256 x 192 picture). Lines land at
// the frame's line stride.
//
// A transfer error, a time-out or a short frame gives the camera up and searches it again,
// after a pause that grows from 100 ms to 2 s while it stays away; the reader logs when the
// camera is found, lost or not found (once per different reason), never every attempt.
//
// Threads: the reader alone uses the camera and the buffer; GetFrame and ReleaseFrame run on
// the pump's task and meet the reader only at the hand-over. Thread-safe.
#pragma once

#include <chrono>
#include <memory>
#include <thread>

#include "korvel/device.h"
#include "visiond/ax/ax/error.h"
#include "visiond/ax/ax/types.h"
#include "visiond/flow/chan.h"
#include "visiond/flow/node_base.h"

namespace korvel {

constexpr int kDefaultFrameWidth = 512;
constexpr int kDefaultFrameHeight = 193;
constexpr int kDefaultWidth = 256;
constexpr int kDefaultHeight = 192;
constexpr ax::AX_IMG_FORMAT_E kDefaultImageFormat = ax::AX_FORMAT_YUV422_INTERLEAVED_YUYV;
constexpr std::chrono::milliseconds kSearchPauseFirst{100};
constexpr std::chrono::milliseconds kSearchPauseMax{2000};

// A software source: SendFrame takes nothing. Close (from the core) ends the hand-over: a
// waiting GetFrame and every later one answer "closed", and the reader stops at its next frame
// or search pause; for an orderly end of the pump behind the node.
class KORVEL final : public node::SourceNode<node::Node> {
 public:
  ~KORVEL() override;  // closes the node and joins the reader

  // The next picture, waiting without limit.
  node::FrameResult GetFrame(node::Node* dst) override;
  ax::Error ReleaseFrame(const ax::NodeFrame& frame) override;

  int PoolId() const { return poolId_; }
  int RawSize() const { return rawSize_; }

 private:
  friend ax::Result<std::unique_ptr<KORVEL>> NewKORVEL(int, int, int, int, ax::AX_IMG_FORMAT_E);
  KORVEL(int frameWidth, int frameHeight, int width, int height, ax::AX_IMG_FORMAT_E imageFormat, int rawSize);

  void Unlock() override { frameCh_.Close(); }
  void Read();
  // Cuts the picture out of `raw` into the frame's block.
  void CopyPicture(const uint8_t* raw, ax::NodeFrame& frame) const;

  const int width_;
  const int height_;
  const int frameWidth_;
  const ax::AX_IMG_FORMAT_E imageFormat_;
  const int rawSize_;
  int poolId_ = -1;
  flow::Chan<ax::NodeFrame> frameCh_{0};  // rendezvous: reader -> GetFrame
  std::jthread reader_;
};

// Whether every picture line of width x height lies inside the raw frame; else the error that
// says so.
ax::Error CheckSizes(int frameWidth, int frameHeight, int width, int height, ax::AX_IMG_FORMAT_E imageFormat);

// Builds the node: sizes whose picture lines do not all lie inside the raw frame are refused,
// then the private pool (2 blocks of width x height, stride rounded up to 64) is made, and the
// reader started. The camera need not be there.
ax::Result<std::unique_ptr<KORVEL>> NewKORVEL(int frameWidth, int frameHeight, int width, int height,
                                              ax::AX_IMG_FORMAT_E imageFormat);

}  // namespace korvel
