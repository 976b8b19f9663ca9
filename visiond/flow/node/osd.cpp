/*
 * Turns frames into region lists and draws them through one IVPS region. SendFrame converts the
 * frame on the caller's task and queues the result in rgnCh_; the Update task takes each list and
 * applies it to the region. NewOsd acquires the region in steps and records each one in the node,
 * so the destructor can undo exactly what was done. Closing the channel is what ends the Update
 * task.
 */
#include "visiond/flow/node/osd.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>

#include "visiond/ax/ivps/ivps.h"
#include "visiond/ax/osd/osd.h"

namespace node {
namespace {

constexpr std::array<int, 4> kFilterIds = {0x00, 0x01, 0x10, 0x11};
constexpr int kObjectColor = 0xFF0000;  // red
// One pixel of line width per 720 pixels of picture width, rounded up: 1920 / 720 = 2.67 gives 3,
// and 1280 / 720 = 1.78 gives 2.
constexpr double kPixelsPerLineWidth = 720;

// The casts drop the fraction, so an X of 10.9 becomes 10.
ax::RGN Rect(const ax::DetectObject& o, int color, int lineWidth) {
  ax::RGN r;
  r.Type = ax::AX_IVPS_RGN_TYPE_RECT;
  r.X = static_cast<int>(o.X);
  r.Y = static_cast<int>(o.Y);
  r.W = static_cast<int>(o.W);
  r.H = static_cast<int>(o.H);
  r.Color = color;
  r.LineWidth = lineWidth;
  return r;
}

// The detector result's boxes scaled from the model input onto a crop of 0, 0, width, height.
std::vector<ax::DetectObject> ObjectsOfResult(const ax::DetectResult& d, int width, int height) {
  std::vector<ax::DetectObject> out;
  // Without a model input size there is no scale; returning early avoids a division by zero and
  // gives an empty list.
  if (d.LetterBoxWidth <= 0 || d.LetterBoxHeight <= 0) return out;
  // The two axes scale separately: a 640 x 640 input on a 1920 x 1080 picture gives sx = 3 and sy
  // = 1.6875, so a box at 64, 320 lands at 192, 540.
  const double sx = static_cast<double>(width) / d.LetterBoxWidth;
  const double sy = static_cast<double>(height) / d.LetterBoxHeight;
  for (const ax::XYWHSC& b : d.Boxes) {
    ax::DetectObject o;
    o.X = std::max(b.Rect.MinX * sx, 0.0);
    o.Y = std::max(b.Rect.MinY * sy, 0.0);
    o.W = std::max(b.Rect.Dx() * sx, 0.0);
    o.H = std::max(b.Rect.Dy() * sy, 0.0);
    o.Confidence = b.FinalScore;
    o.Category = b.ClassName;
    out.push_back(std::move(o));
  }
  return out;
}

}  // namespace

int OsdFilterId(int filter) {
  return filter >= 0 && filter < static_cast<int>(kFilterIds.size()) ? kFilterIds[filter] : -1;
}

Osd::Osd() : SinkNode("Osd", ax::AX_ID_MIN) {}

Osd::~Osd() {
  // Order matters: closing the channel ends the Recv loop, the join makes sure no RGNUpdate is
  // still running, and the region is detached before it is destroyed. A handle_ still at -1 means
  // that creation failed and there is nothing to release.
  Close();
  if (update_.joinable()) update_.join();
  if (attached_) ivps::RGNDetachFromFilter(handle_, ivpsChn_, filterId_);
  if (handle_ >= 0) ivps::RGNDestroy(handle_);
}

Osd::Regions Osd::RegionsFor(const ax::NodeFrame& frame, int width, int height) {
  // Starts empty with index 0, which is the answer for frame types not listed below and for frames
  // without a payload.
  Regions m;
  switch (frame.Type) {
    case ax::NodeFrameOsdState:
      if (frame.Frame) m.rgns = static_cast<osd::OSD*>(frame.Frame)->Render(width, height);
      break;
    case ax::NodeFrameDetectResult:
      if (frame.Frame) {
        for (const ax::DetectObject& o :
             ObjectsOfResult(*static_cast<const ax::DetectResult*>(frame.Frame), width, height)) {
          m.rgns.push_back(Rect(o, 0, 0));
        }
      }
      break;
    case ax::NodeFrameObjects:
      if (const std::vector<ax::DetectObject>* objects = ax::ObjectsOf(frame)) {
        const int lineWidth = static_cast<int>(std::ceil(width / kPixelsPerLineWidth));
        for (const ax::DetectObject& o : *objects) m.rgns.push_back(Rect(o, kObjectColor, lineWidth));
      }
      // Set even when the list is empty, so a clearing update still goes out with the frame's own
      // z-index.
      m.index = frame.RgnIndex;
      break;
    case ax::NodeFrameRegions:
      if (const std::vector<ax::RGN>* regions = ax::RegionsOf(frame)) m.rgns = *regions;
      m.index = frame.RgnIndex;
      break;
    default:
      break;
  }
  return m;
}

ax::Error Osd::SendFrame(const ax::NodeFrame& frame) {
  rgnCh_.Send(RegionsFor(frame, width_, height_));  // refused only once closed
  return {};
}

void Osd::Update() {
  // Recv gives nothing once the channel is closed, which ends the task.
  while (std::optional<Regions> m = rgnCh_.Recv()) {
    // An update that fails leaves the previous overlay until the next one.
    ivps::RGNUpdate(handle_, m->rgns, m->index);
  }
}

ax::Result<std::unique_ptr<Osd>> NewOsd(int ivpsGrp, int filter, int width, int height) {
  const int filterId = OsdFilterId(filter);
  if (filterId < 0) return ax::Errorf("osd: filter index %d outside 0..3", filter);
  std::unique_ptr<Osd> n(new Osd());
  ax::Result<int> handle = ivps::RGNCreate();
  if (!handle.ok()) return handle.error();
  n->handle_ = *handle;
  n->ivpsChn_ = ivpsGrp;
  n->filterId_ = filterId;
  n->width_ = width;
  n->height_ = height;
  // A failure from here on is undone by ~Osd: the region is detached if attached, then destroyed.
  if (ax::Error err = ivps::RGNAttachToFilter(n->handle_, ivpsGrp, filterId)) return err;
  // Set only after the attachment succeeded, so a failed one leads to a destroy without a detach.
  n->attached_ = true;
  // The task reads handle_ without a lock, which works because the fields it needs are set before
  // it starts and are not changed while it runs.
  n->update_ = std::jthread([raw = n.get()] { raw->Update(); });
  return n;
}

}  // namespace node
