// KORVEL: the source node of a "usb" channel, over the infrared camera's raw frames (korvel's
// Source: its reader task finds the camera and reads one raw frame per bulk transfer). On that
// task the node cuts the picture out of each raw frame into a frame of its own pool and hands the
// frame over on a rendezvous, so at most one filled frame waits and no raw frame is read
// meanwhile.
//
// Raw frame: CalculateBufferSize(frameWidth, frameHeight, imageFormat) bytes in rows of
// 2 x frameWidth; picture line i is the 2 x width bytes from byte frameWidth x (2i + 1), the
// right half of raw row i with the defaults (512 x 193 raw, 256 x 192 picture). Lines land at
// the frame's line stride.
//
// The reader's log lines, and how it finds the camera again, are korvel/source.h's.
//
// Threads: the reader alone uses the camera and the buffer; GetFrame and ReleaseFrame run on
// the pump's task and meet the reader only at the hand-over. Thread-safe.
#pragma once

#include <chrono>
#include <memory>
#include <span>

#include "korvel/source.h"
#include "visiond/ax/ax/error.h"
#include "visiond/ax/ax/types.h"
#include "visiond/flow/chan.h"
#include "visiond/flow/node_base.h"

namespace node {

// The camera's pictures: two bytes a pixel, YUYV.
constexpr ax::AX_IMG_FORMAT_E kKORVELImageFormat = ax::AX_FORMAT_YUV422_INTERLEAVED_YUYV;

// A software source: SendFrame takes nothing. Close (from the node base) ends the hand-over: a
// waiting GetFrame and every later one answer "closed", and the reader stops at its next frame
// or search pause; for an orderly end of the pump behind the node.
class KORVEL final : public SourceNode<Node> {
 public:
  ~KORVEL() override;  // closes the node and joins the reader

  // The next picture, waiting without limit.
  FrameResult GetFrame(Node* dst) override;
  ax::Error ReleaseFrame(const ax::NodeFrame& frame) override;

  int PoolId() const { return poolId_; }
  int RawSize() const { return rawSize_; }

 private:
  friend ax::Result<std::unique_ptr<KORVEL>> NewKORVEL(int, int, int, int, ax::AX_IMG_FORMAT_E);
  KORVEL(int frameWidth, int frameHeight, int width, int height, ax::AX_IMG_FORMAT_E imageFormat, int rawSize);

  void Unlock() override {
    camera_.Stop();
    frameCh_.Close();
  }
  // Takes one raw frame on the reader task: its picture into a pool frame, handed over; false
  // when the node is going away.
  bool Take(std::span<const uint8_t> raw);
  // Cuts the picture out of `raw` into the frame's block.
  void CopyPicture(const uint8_t* raw, ax::NodeFrame& frame) const;

  const int width_;
  const int height_;
  const int frameWidth_;
  const ax::AX_IMG_FORMAT_E imageFormat_;
  const int rawSize_;
  int poolId_ = -1;
  int poolFailures_ = 0;                  // frames dropped in a row for want of a block (reader only)
  flow::Chan<ax::NodeFrame> frameCh_{0};  // rendezvous: reader -> GetFrame
  korvel::Source camera_;                 // last: its reader goes first
};

// Whether every picture line of width x height lies inside the raw frame; else the error that
// says so.
ax::Error CheckKORVELSizes(int frameWidth, int frameHeight, int width, int height, ax::AX_IMG_FORMAT_E imageFormat);

// Builds the node: sizes whose picture lines do not all lie inside the raw frame are refused,
// then the private pool (2 blocks of width x height, stride rounded up to 64) is made, and the
// reader started. The camera need not be there.
ax::Result<std::unique_ptr<KORVEL>> NewKORVEL(int frameWidth, int frameHeight, int width, int height,
                                              ax::AX_IMG_FORMAT_E imageFormat);

}  // namespace node
