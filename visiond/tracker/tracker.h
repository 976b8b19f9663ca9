// Package tracker: the bindings between visiond's frames and detections and the five tracker
// libraries (fDSST, Staple, KCF, CMT, ByteTrack). Each binding holds its library's handle, made
// once with its node and kept for the process (the libraries' release calls are never made).
// Each binding is used by one task at a time (its node's feeding task).
#pragma once

#include <cstdint>
#include <vector>

#include "visiond/ax/ax/types.h"

struct fdssttracker_handle_t;
struct stapletracker_handle_t;
struct kcftracker_handle_t;
struct cmttracker_handle_t;
struct bytetracker_handle_t;

namespace tracker {

// The image trackers. Start and Update take a kind-0 frame of the tracker's own IVPS channel
// (width and height are the frame's Width and Height); the start box is the object's X, Y, W, H
// truncated toward zero. Update answers the library's box in X, Y, W, H (every other field zero);
// a frame that carries no picture answers the zero box without calling the library.
class ImageTracker {
 public:
  virtual ~ImageTracker() = default;
  virtual void Start(const ax::NodeFrame& frame, const ax::DetectObject& box) = 0;
  virtual ax::DetectObject Update(const ax::NodeFrame& frame) = 0;
};

// libscaletrack on the luma plane, handed over with its line pitch equal to the width (the
// library takes the width as the pitch; rows are copied when the frame's pitch differs).
class FdsstTracker final : public ImageTracker {
 public:
  FdsstTracker();
  void Start(const ax::NodeFrame& frame, const ax::DetectObject& box) override;
  ax::DetectObject Update(const ax::NodeFrame& frame) override;

 private:
  const uint8_t* Pixels(const ax::NodeFrame& frame);

  fdssttracker_handle_t* handle_;
  std::vector<uint8_t> packed_;  // rows at pitch = width, when the frame's pitch differs
};

// libblendtrack on packed B,G,R (format 65), rows made contiguous like fDSST's.
class StapleTracker final : public ImageTracker {
 public:
  StapleTracker();
  void Start(const ax::NodeFrame& frame, const ax::DetectObject& box) override;
  ax::DetectObject Update(const ax::NodeFrame& frame) override;

 private:
  const uint8_t* Pixels(const ax::NodeFrame& frame);

  stapletracker_handle_t* handle_;
  std::vector<uint8_t> packed_;
};

// The KCF library, handed the SDK's frame record itself.
class KcfTracker final : public ImageTracker {
 public:
  KcfTracker();
  void Start(const ax::NodeFrame& frame, const ax::DetectObject& box) override;
  ax::DetectObject Update(const ax::NodeFrame& frame) override;

 private:
  kcftracker_handle_t* handle_;
};

// The CMT library, handed the SDK's frame record itself.
class CmtTracker final : public ImageTracker {
 public:
  CmtTracker();
  void Start(const ax::NodeFrame& frame, const ax::DetectObject& box) override;
  ax::DetectObject Update(const ax::NodeFrame& frame) override;

 private:
  cmttracker_handle_t* handle_;
};

// The ByteTrack library, made with (30, 30).
class ByteTracker {
 public:
  static constexpr int kMaxObjects = 64;

  ByteTracker();
  // Passes the first 64 objects (score and box, narrowed to float) and answers the library's
  // tracks in its order: Id = track identity, X, Y, W, H widened back; other fields zero. A
  // negative count from the library counts as none, one above 64 as 64.
  std::vector<ax::DetectObject> Update(const std::vector<ax::DetectObject>& objects);

 private:
  bytetracker_handle_t* handle_;
};

}  // namespace tracker
