/*
 * Builds the tracker a channel asks for and joins it to the nodes around it. Names in the image
 * table get an IVPS channel that feeds them pictures from the source processor; other names get a
 * tracker fed with object lists from the detection copies. Both ways set `out.tracker`, which the
 * common tail then links to a copy manager and, when there is one, to the box overlay. Each node
 * goes into `out.nodes` before it is linked, so a failed link still leaves it owned there.
 */
#include "visiond/flow_ipc/tracking_branch.h"

#include <algorithm>

#include "visiond/flow/flow.h"
#include "visiond/flow/node/bytetracker.h"
#include "visiond/flow/node/image_tracker.h"
#include "visiond/flow/node/simple_tracker.h"

namespace flow_ipc {
namespace {

constexpr int kIvpsDepth = 1;
constexpr int kTrackerFilter = 0;
constexpr int kCmtWidth = 256, kCmtHeight = 144;
constexpr int kPictureWidth = 1280, kPictureHeight = 720;  // KCF and Staple
constexpr size_t kCopyCapacity = 1;
constexpr int kSharedPools = -1;

// How an image tracker's IVPS channel is set up, in order.
enum class Setup { kLinkThenSize, kLinkThenSizeAndFormat, kSizeThenLink };

// One row per image tracker. `width` and `height` are read only when `sourceSize` is false, which
// is why fdsst can leave them 0.
struct ImageAlgorithm {
  const char* name;
  Setup setup;
  bool sourceSize;  // the tracker frame is the source size (else width x height)
  int width, height;
  std::unique_ptr<node::ImageTrackerNode> (*make)(int srcW, int srcH, int w, int h, int lost);
};

constexpr ImageAlgorithm kImageAlgorithms[] = {
    {"cmt", Setup::kLinkThenSize, false, kCmtWidth, kCmtHeight,
     [](int sw, int sh, int w, int h, int lost) -> std::unique_ptr<node::ImageTrackerNode> {
       return node::NewCmtTracker(sw, sh, w, h, lost);
     }},
    {"kcf", Setup::kLinkThenSizeAndFormat, false, kPictureWidth, kPictureHeight,
     [](int sw, int sh, int w, int h, int lost) -> std::unique_ptr<node::ImageTrackerNode> {
       return node::NewKcfTracker(sw, sh, w, h, lost);
     }},
    {"fdsst", Setup::kSizeThenLink, true, 0, 0,
     [](int sw, int sh, int w, int h, int lost) -> std::unique_ptr<node::ImageTrackerNode> {
       return node::NewFdsstTracker(sw, sh, w, h, lost);
     }},
    {"staple", Setup::kLinkThenSizeAndFormat, false, kPictureWidth, kPictureHeight,
     [](int sw, int sh, int w, int h, int lost) -> std::unique_ptr<node::ImageTrackerNode> {
       return node::NewStapleTracker(sw, sh, w, h, lost);
     }},
};

// The match is exact and case-sensitive. The pointer is into a constant table, so it stays valid;
// null means the tracker is not an image one.
const ImageAlgorithm* FindImageAlgorithm(const std::string& name) {
  for (const ImageAlgorithm& a : kImageAlgorithms) {
    if (name == a.name) return &a;
  }
  return nullptr;
}

// Hands ownership to the branch and returns the pointer with its own type, which the Node pointers
// in the vector no longer show. It stays valid when the vector grows, since only the owning
// pointers move.
template <class T>
T* Keep(TrackingBranch& out, std::unique_ptr<T> made) {
  T* raw = made.get();
  out.nodes.push_back(std::move(made));
  return raw;
}

// The image tracker's own IVPS channel behind the source processor, and the tracker on it.
ax::Error BuildImageTracker(const ImageAlgorithm& a, const TrackingBranchInput& in, TrackingBranch& out) {
  if (in.srcProcessor == nullptr) return ax::Errorf("%s tracking needs a source processor", a.name);
  const int w = a.sourceSize ? in.srcWidth : a.width;
  const int h = a.sourceSize ? in.srcHeight : a.height;
  // The branch pool is source-sized NV12; a packed three-byte picture larger than that gets rows
  // enough to hold it, so a small source still feeds a 1280 x 720 B,G,R tracker frame.
  int poolHeight = in.srcHeight;
  // The width test also keeps the division below from dividing by zero. For a 1280 x 720 frame
  // `needed` is 2764800 bytes: a 640 x 360 source has 960 bytes per row, so the pool gets 2880
  // rows, while a 1920 x 1080 source needs only 960 and keeps its 1080.
  if (a.setup == Setup::kLinkThenSizeAndFormat && in.srcWidth > 0) {
    const int64_t needed = int64_t{w} * h * 3;
    const int64_t perRow = int64_t{in.srcWidth} * 3 / 2;
    poolHeight = static_cast<int>(std::max<int64_t>(in.srcHeight, (needed + perRow - 1) / perRow));
  }
  ax::Result<int> pool = in.makePool(in.srcWidth, poolHeight);
  if (!pool.ok()) return pool.error();
  // The channel keeps the real source height; only the pool is made taller.
  ax::Result<std::unique_ptr<node::Ivps>> made =
      node::NewIvps(in.srcWidth, in.srcHeight, in.primary.SrcImgFormat(), kIvpsDepth, *pool);
  if (!made.ok()) return made.error();
  node::Ivps* ivps = Keep(out, std::move(*made));
  // The table decides whether the size is set before or after the link, so a new tracker must pick
  // its `setup` with care.
  if (a.setup == Setup::kSizeThenLink) {
    if (ax::Error err = ivps->ConfigFilter(kTrackerFilter, "enable", {w, h})) return err;
    if (ax::Error err = flow::Link(*in.srcProcessor, *ivps, true)) return err;
  } else {
    if (ax::Error err = flow::Link(*in.srcProcessor, *ivps, true)) return err;
    if (ax::Error err = ivps->ConfigFilter(kTrackerFilter, "enable", {w, h})) return err;
    if (a.setup == Setup::kLinkThenSizeAndFormat) {
      if (ax::Error err = ivps->ConfigFilter(kTrackerFilter, "format", {static_cast<int>(ax::AX_FORMAT_BGR888)})) {
        return err;
      }
    }
  }
  // The tracker is told two sizes: the primary stage's, which the box overlay uses, and that of
  // the frames it receives.
  node::ImageTrackerNode* t =
      Keep(out, a.make(in.primary.SrcWidth(), in.primary.SrcHeight(), w, h, in.track.LostThreshold));
  out.tracker = t;
  return flow::Link(*ivps, *t, false);
}

}  // namespace

bool IsImageTracker(const std::string& algorithm) { return FindImageAlgorithm(algorithm) != nullptr; }

ax::Error BuildTrackingBranch(const TrackingBranchInput& in, TrackingBranch& out) {
  const int width = in.primary.SrcWidth(), height = in.primary.SrcHeight();
  if (const ImageAlgorithm* a = FindImageAlgorithm(in.track.Algorithm)) {
    if (ax::Error err = BuildImageTracker(*a, in, out)) return err;
  } else {
    // Detection-fed: the simple tracker or, for any other name, ByteTrack.
    node::Tracker* t = nullptr;
    // Any unknown name lands on ByteTrack without an error, as do "" and "KCF" in capitals.
    if (in.track.Algorithm == "simple") {
      t = Keep(out, node::NewSimpleTracker(width, height, in.track));
    } else {
      t = Keep(out, node::NewByteTracker(width, height, in.track.LostThreshold));
    }
    out.tracker = t;
    // Without detection the tracker is still built and can be started, but no object list reaches
    // it and it puts out no lines.
    if (in.detections != nullptr) {
      node::Copy& copy = in.detections->Copy(kCopyCapacity);
      if (ax::Error err = flow::Link(copy, *t, false)) return err;
    }
  }

  // Made even when there is no overlay, so that `trackerCopies` is set after every successful
  // build and other readers can be attached to it.
  out.trackerCopies = Keep(out, node::NewCopyManager(kSharedPools));
  if (ax::Error err = flow::Link(*out.tracker, *out.trackerCopies, false)) return err;
  if (in.boxOverlay != nullptr) {
    node::Copy& copy = out.trackerCopies->Copy(kCopyCapacity);
    if (ax::Error err = flow::Link(copy, *in.boxOverlay, false)) return err;
  }
  return {};
}

}  // namespace flow_ipc
