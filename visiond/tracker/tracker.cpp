/*
 * Adapts C tracking libraries to the program's frames and detections, each object working through
 * a handle its constructor creates. Four follow one target by its pixels: Start gives the library
 * a frame and an integer box, then Update gives it a later frame and converts the box it returns.
 * Two of these receive a tightly packed plane, the other two the SDK's frame record. The fifth
 * sees no pixels and turns each frame's detections into tracks with ids.
 */
#include "visiond/tracker/tracker.h"

#include <algorithm>
#include <cstring>

#include "FDSSTTracker/exportc.h"
#include "STAPLE/exportc.h"
#include "platform/trackers/include/bytetracker.h"
#include "platform/trackers/include/cmttracker.h"
#include "platform/trackers/include/kcftracker.h"
#include "visiond/ax/sys/views.h"

namespace tracker {
namespace {

// Fixed when the tracker is created; Update passes no timestamp, so the library is not told of a
// different real frame rate.
constexpr int kByteTrackFrameRate = 30;
constexpr int kByteTrackBuffer = 30;

struct Box {
  int x = 0, y = 0, w = 0, h = 0;
};

// The start box: the object's fields truncated toward zero, saturated to int.
int Truncate(double v) {
  if (!(v == v)) return 0;  // NaN
  // Both bounds are exact as doubles, so the cast stays defined: -3.7 gives -3 and 3e9 gives
  // 2147483647.
  return static_cast<int>(std::clamp(v, -2147483648.0, 2147483647.0));
}
// Sizes are truncated on their own, not through the far corner: X 10.6 with W 20.6 gives 10 and
// 20, so the box ends at 30, not 31.
Box StartBox(const ax::DetectObject& o) { return {Truncate(o.X), Truncate(o.Y), Truncate(o.W), Truncate(o.H)}; }

// Accepts whichever box struct a library returns, given x, y, width and height; the object's other
// fields keep their defaults.
template <class B>
ax::DetectObject FromBox(const B& b) {
  ax::DetectObject o;
  o.X = b.x;
  o.Y = b.y;
  o.W = b.width;
  o.H = b.height;
  return o;
}

// Plane 0 of a kind-0 frame as `bytesPerPixel`-byte pixels at pitch = width: the frame's own
// memory when its pitch already is the width, else rows copied into `packed`. Null when the
// frame carries no picture of that size.
const uint8_t* PackedPlane(const ax::NodeFrame& frame, int bytesPerPixel, std::vector<uint8_t>& packed) {
  const AX_VIDEO_FRAME_T* v = sys::VideoFrameOf(frame);
  // Rejecting sizes of zero or less here is what makes the unsigned casts below valid.
  if (v == nullptr || v->u64VirAddr[0] == 0 || frame.Width <= 0 || frame.Height <= 0) return nullptr;
  if (static_cast<uint32_t>(frame.Width) > v->u32Width || static_cast<uint32_t>(frame.Height) > v->u32Height) {
    return nullptr;
  }
  // The pitch counts pixels, not bytes, and 0 stands for rows without padding.
  const uint32_t stride = v->u32PicStride[0] != 0 ? v->u32PicStride[0] : v->u32Width;
  if (stride < static_cast<uint32_t>(frame.Width)) return nullptr;
  const auto* base = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(v->u64VirAddr[0]));
  // Borrowed memory: the pointer is good only while the frame's picture is.
  if (stride == static_cast<uint32_t>(frame.Width)) return base;
  const size_t row = static_cast<size_t>(frame.Width) * bytesPerPixel;
  const size_t pitch = static_cast<size_t>(stride) * bytesPerPixel;
  // For width 1918 at pitch 1920 in BGR, 5754 of every 5760 bytes are kept. The result points into
  // `packed`, so the next call with the same buffer overwrites it.
  packed.resize(row * frame.Height);
  for (int y = 0; y < frame.Height; ++y) std::memcpy(packed.data() + row * y, base + pitch * y, row);
  return packed.data();
}

// The frame's format is not checked against these sizes: FdsstTracker needs one byte per pixel in
// plane 0, StapleTracker three.
constexpr int kGreyBytes = 1;
constexpr int kBgrBytes = 3;

}  // namespace

FdsstTracker::FdsstTracker() : handle_(fdssttracker_create()) {}

const uint8_t* FdsstTracker::Pixels(const ax::NodeFrame& frame) { return PackedPlane(frame, kGreyBytes, packed_); }

void FdsstTracker::Start(const ax::NodeFrame& frame, const ax::DetectObject& box) {
  const uint8_t* pixels = Pixels(frame);
  // An unusable frame leaves the library's state as it was, and Update answers such a frame with a
  // default object.
  if (pixels == nullptr) return;
  const Box b = StartBox(box);
  fdssttracker_start(handle_, pixels, frame.Width, frame.Height, b.x, b.y, b.w, b.h);
}

ax::DetectObject FdsstTracker::Update(const ax::NodeFrame& frame) {
  const uint8_t* pixels = Pixels(frame);
  if (pixels == nullptr) return {};
  return FromBox(fdssttracker_track(handle_, pixels, frame.Width, frame.Height));
}

StapleTracker::StapleTracker() : handle_(stapletracker_create()) {}

const uint8_t* StapleTracker::Pixels(const ax::NodeFrame& frame) { return PackedPlane(frame, kBgrBytes, packed_); }

void StapleTracker::Start(const ax::NodeFrame& frame, const ax::DetectObject& box) {
  const uint8_t* pixels = Pixels(frame);
  if (pixels == nullptr) return;
  const Box b = StartBox(box);
  stapletracker_start(handle_, pixels, frame.Width, frame.Height, b.x, b.y, b.w, b.h);
}

ax::DetectObject StapleTracker::Update(const ax::NodeFrame& frame) {
  const uint8_t* pixels = Pixels(frame);
  if (pixels == nullptr) return {};
  return FromBox(stapletracker_track(handle_, pixels, frame.Width, frame.Height));
}

KcfTracker::KcfTracker() : handle_(kcftracker_create()) {}

void KcfTracker::Start(const ax::NodeFrame& frame, const ax::DetectObject& box) {
  const AX_VIDEO_FRAME_T* v = sys::VideoFrameOf(frame);
  if (v == nullptr) return;
  const Box b = StartBox(box);
  // The record goes over as it is, so pitch and plane addresses reach the library without the
  // packing step.
  kcftracker_start(handle_, v, frame.Width, frame.Height, b.x, b.y, b.w, b.h);
}

ax::DetectObject KcfTracker::Update(const ax::NodeFrame& frame) {
  const AX_VIDEO_FRAME_T* v = sys::VideoFrameOf(frame);
  if (v == nullptr) return {};
  return FromBox(kcftracker_track(handle_, v, frame.Width, frame.Height));
}

CmtTracker::CmtTracker() : handle_(cmttracker_create()) {}

void CmtTracker::Start(const ax::NodeFrame& frame, const ax::DetectObject& box) {
  const AX_VIDEO_FRAME_T* v = sys::VideoFrameOf(frame);
  if (v == nullptr) return;
  const Box b = StartBox(box);
  cmttracker_start(handle_, v, frame.Width, frame.Height, b.x, b.y, b.w, b.h);
}

ax::DetectObject CmtTracker::Update(const ax::NodeFrame& frame) {
  const AX_VIDEO_FRAME_T* v = sys::VideoFrameOf(frame);
  if (v == nullptr) return {};
  return FromBox(cmttracker_track(handle_, v, frame.Width, frame.Height));
}

ByteTracker::ByteTracker() : handle_(bytetracker_create(kByteTrackFrameRate, kByteTrackBuffer)) {}

std::vector<ax::DetectObject> ByteTracker::Update(const std::vector<ax::DetectObject>& objects) {
  // The loops below are bounded by kMaxObjects but index the library's arrays, so the two limits
  // must agree.
  static_assert(kMaxObjects == BYTETRACKER_MAX_OBJECTS);
  // Zeroed, so the track count starts at 0 before the library fills it in.
  bytetracker_exchange_t ex{};
  // Detections past the limit are dropped by list position, not by confidence.
  const size_t n = std::min(objects.size(), static_cast<size_t>(kMaxObjects));
  for (size_t i = 0; i < n; ++i) {
    const ax::DetectObject& o = objects[i];
    ex.objects[i].prob = static_cast<float>(o.Confidence);
    ex.objects[i].rect = {static_cast<float>(o.X), static_cast<float>(o.Y), static_cast<float>(o.W),
                          static_cast<float>(o.H)};
  }
  ex.n_objects = static_cast<int32_t>(n);
  // Called for an empty list too, so the library also sees frames without detections.
  bytetracker_track(handle_, &ex);
  // Clamped before use, as a negative count would become a huge size in reserve.
  const int count = std::clamp<int32_t>(ex.n_track_objects, 0, kMaxObjects);
  std::vector<ax::DetectObject> tracks;
  tracks.reserve(count);
  for (int i = 0; i < count; ++i) {
    const bytetracker_object_t& t = ex.track_objects[i];
    ax::DetectObject o;
    // The id is what links a track across frames; confidence and category are not carried over
    // from the detections.
    o.Id = t.track_id;
    o.X = t.rect.x;
    o.Y = t.rect.y;
    o.W = t.rect.width;
    o.H = t.rect.height;
    tracks.push_back(o);
  }
  return tracks;
}

}  // namespace tracker
