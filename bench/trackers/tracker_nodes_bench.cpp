// Per frame at a 1080p source: an image tracker node's SendFrame (lock, library call, scaling,
// region list, hand-over to a waiting consumer, its log lines) beside the library's track call
// alone on the same frames. Pairs "Node_<tracker>" and "Library_<tracker>"; the ratio shows what
// the node adds. Standard error (the nodes' per-frame log lines) goes to /dev/null unless
// BENCH_KEEP_LOG is set.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "FDSSTTracker/exportc.h"
#include "STAPLE/exportc.h"
#include "platform/trackers/include/cmttracker.h"
#include "platform/trackers/include/kcftracker.h"
#include "testing/ratio_reporter.h"
#include "testing/tracking_sequence.h"
#include "visiond/ax/sys/views.h"
#include "visiond/flow/node/image_tracker.h"
#include "visiond/testing/picture_frame.h"

namespace {

// Times the same rendered frames along two paths for each tracker kind. Node sends them through an
// ImageTrackerNode while a second thread takes the results, and Library passes them straight to
// the tracker's C functions. Both get their frames and start box from ClipFor, which builds one
// clip per Kind from kSetups and keeps it, so the two halves of a pair see identical input. Both
// start tracking on the first frame's box before the timed loop and then cycle through the clip.
constexpr int kSrcW = 1920, kSrcH = 1080;
constexpr int kFrames = 60;

// Each value is the index of its row in kSetups and of its slot in ClipFor's cache, so a new kind
// needs a row at the same position and a larger cache array.
enum Kind { kCmt, kKcf, kFdsst, kFdsstPadded, kStaple };

struct Setup {
  int width, height;
  // True for the kinds fed B,G,R pictures; the others get one grey byte per pixel.
  bool bgr;
  // Row alignment handed to PictureFrame. 1 leaves rows packed, while 2048 stretches a 1920-byte
  // grey row to a pitch of 2048, which forces a repacking copy before the library can read it.
  int strideAlign;
};
constexpr Setup kSetups[] = {
    {256, 144, false, 1},        {1280, 720, true, 1}, {kSrcW, kSrcH, false, 1},
    {kSrcW, kSrcH, false, 2048}, {1280, 720, true, 1},
};

// The frames of a square going there and back (so the cycle closes), as the tracker's IVPS
// channel delivers them.
struct Clip {
  std::vector<ax::NodeFrame> frames;
  cv::Rect start;  // in tracker-frame pixels
};

// Renders on the first request for a kind and returns the cached clip afterwards. The benchmark
// library may call a benchmark function several times while it settles the iteration count, and
// this keeps the rendering from being repeated. The cache has no lock, so calls must come from one
// thread.
const Clip& ClipFor(Kind k) {
  static std::unique_ptr<Clip> made[5];
  if (made[k]) return *made[k];
  testkit::tracking::Options o;
  o.frame = cv::Size(kSrcW, kSrcH);
  o.frames = kFrames;
  o.target = cv::Size2d(160, 160);
  o.path = cv::Point2d(200, 100);
  o.zoom = 0;
  o.periods = 1;
  const testkit::tracking::Sequence seq(o);
  const Setup& s = kSetups[k];
  auto clip = std::make_unique<Clip>();
  cv::Mat bgr, scaled, grey;
  for (int i = 0; i < kFrames; ++i) {
    seq.render(i, bgr);
    cv::resize(bgr, scaled, cv::Size(s.width, s.height), 0, 0, cv::INTER_AREA);
    if (!s.bgr) cv::cvtColor(scaled, grey, cv::COLOR_BGR2GRAY);
    clip->frames.push_back(visiond::testing::PictureFrame(s.bgr ? scaled : grey, s.strideAlign));
  }
  const cv::Rect2d b = seq.box(0);
  // The sequence's box is in source pixels and must shrink with the picture. A 160-pixel square
  // becomes 160 * 256 / 1920 = 21 pixels at 256 wide and 106 at 1280, the fraction being cut off.
  const double sx = static_cast<double>(s.width) / kSrcW, sy = static_cast<double>(s.height) / kSrcH;
  clip->start = cv::Rect(static_cast<int>(b.x * sx), static_cast<int>(b.y * sy), static_cast<int>(b.width * sx),
                         static_cast<int>(b.height * sy));
  made[k] = std::move(clip);
  return *made[k];
}

// The two FDSST kinds share one node type; only the pitch of the frames they are sent differs.
std::unique_ptr<node::ImageTrackerNode> MakeNode(Kind k) {
  const Setup& s = kSetups[k];
  switch (k) {
    case kCmt:
      return node::NewCmtTracker(kSrcW, kSrcH, s.width, s.height, 30);
    case kKcf:
      return node::NewKcfTracker(kSrcW, kSrcH, s.width, s.height, 30);
    case kFdsst:
    case kFdsstPadded:
      return node::NewFdsstTracker(kSrcW, kSrcH, s.width, s.height, 30);
    case kStaple:
      return node::NewStapleTracker(kSrcW, kSrcH, s.width, s.height, 30);
  }
  return nullptr;
}

void Node(benchmark::State& state, Kind k) {
  const Clip& clip = ClipFor(k);
  std::unique_ptr<node::ImageTrackerNode> t = MakeNode(k);
  // Keeps a consumer waiting for the node's output. The loop ignores the thread's stop token and
  // ends only when GetFrame yields no frame. Being declared after t, the thread is joined before
  // the node is destroyed.
  std::jthread drain([&] {
    while (std::optional<ax::NodeFrame> f = t->GetFrame(nullptr).frame) t->ReleaseFrame(*f);
  });
  const Setup& s = kSetups[k];
  // The centre is given as a fraction of the picture but the size in pixels: a box at x 100, 21
  // wide, in a 256-pixel picture gives 110.5 / 256 = 0.43.
  t->StartTracking((clip.start.x + clip.start.width / 2.0) / s.width,
                   (clip.start.y + clip.start.height / 2.0) / s.height, clip.start.width, clip.start.height);
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(t->SendFrame(clip.frames[i]));
    i = (i + 1) % clip.frames.size();
  }
  // Must come before drain goes out of scope, since its destructor joins a thread that would
  // otherwise still be waiting for a frame.
  t->Close();
}

// Plane 0 of a frame at pitch = width (what the library is given when no copy is needed).
const uint8_t* Pixels(const ax::NodeFrame& f) {
  return reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(sys::VideoFrameOf(f)->u64VirAddr[0]));
}

void Library(benchmark::State& state, Kind k) {
  const Clip& clip = ClipFor(k);
  const Setup& s = kSetups[k];
  const cv::Rect b = clip.start;
  const ax::NodeFrame& first = clip.frames[0];
  const AX_VIDEO_FRAME_T* rec = sys::VideoFrameOf(first);
  // The handles are created once and reused by later calls; the start call below sets the tracker
  // on the clip's first frame again each time.
  static kcftracker_handle_t* kcf = kcftracker_create();
  static cmttracker_handle_t* cmt = cmttracker_create();
  static fdssttracker_t fdsst = fdssttracker_create();
  static stapletracker_handle_t* staple = stapletracker_create();
  // The padded case hands the library what the node would: packed rows (made once, outside the
  // timed loop, so only the call is timed).
  std::vector<std::vector<uint8_t>> packed;
  if (k == kFdsstPadded) {
    for (const ax::NodeFrame& f : clip.frames) {
      const AX_VIDEO_FRAME_T* v = sys::VideoFrameOf(f);
      std::vector<uint8_t> rows(static_cast<size_t>(s.width) * s.height);
      // The source advances by its pitch and the destination by the width, so row 1 is read from
      // byte 2048 and written at byte 1920.
      for (int y = 0; y < s.height; ++y)
        std::memcpy(&rows[static_cast<size_t>(y) * s.width], Pixels(f) + static_cast<size_t>(y) * v->u32PicStride[0],
                    s.width);
      packed.push_back(std::move(rows));
    }
  }
  auto grey = [&](size_t i) { return k == kFdsstPadded ? packed[i].data() : Pixels(clip.frames[i]); };
  switch (k) {
    case kCmt:
      cmttracker_start(cmt, rec, s.width, s.height, b.x, b.y, b.width, b.height);
      break;
    case kKcf:
      kcftracker_start(kcf, rec, s.width, s.height, b.x, b.y, b.width, b.height);
      break;
    case kFdsst:
    case kFdsstPadded:
      fdssttracker_start(fdsst, grey(0), s.width, s.height, b.x, b.y, b.width, b.height);
      break;
    case kStaple:
      stapletracker_start(staple, Pixels(first), s.width, s.height, b.x, b.y, b.width, b.height);
      break;
  }
  size_t i = 0;
  for (auto _ : state) {
    const ax::NodeFrame& f = clip.frames[i];
    switch (k) {
      case kCmt:
        benchmark::DoNotOptimize(cmttracker_track(cmt, sys::VideoFrameOf(f), s.width, s.height));
        break;
      case kKcf:
        benchmark::DoNotOptimize(kcftracker_track(kcf, sys::VideoFrameOf(f), s.width, s.height));
        break;
      case kFdsst:
      case kFdsstPadded:
        benchmark::DoNotOptimize(fdssttracker_track(fdsst, grey(i), s.width, s.height));
        break;
      case kStaple:
        benchmark::DoNotOptimize(stapletracker_track(staple, Pixels(f), s.width, s.height));
        break;
    }
    i = (i + 1) % clip.frames.size();
  }
}

// The two names differ only in their prefix, which is what main gives the reporter to pair them
// by. Wall time is used because part of the node's work involves a second thread.
#define PAIR(name, kind)                                                                                  \
  BENCHMARK_CAPTURE(Node, name, kind)->Name("Node_" #name)->UseRealTime()->Unit(benchmark::kMillisecond); \
  BENCHMARK_CAPTURE(Library, name, kind)->Name("Library_" #name)->UseRealTime()->Unit(benchmark::kMillisecond)

PAIR(Cmt256x144, kCmt);
PAIR(Kcf1280x720, kKcf);
PAIR(Fdsst1920x1080, kFdsst);
PAIR(Fdsst1920x1080Pitch2048, kFdsstPadded);
PAIR(Staple1280x720, kStaple);

}  // namespace

int main(int argc, char** argv) {
  // Done first, so that anything later written to standard error is dropped too, including
  // messages about bad flags.
  if (std::getenv("BENCH_KEEP_LOG") == nullptr) std::freopen("/dev/null", "w", stderr);
  benchmark::Initialize(&argc, argv);
  testkit::RatioReporter reporter("Node", "Library", "node / library");
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
