/*
 * Turns tracker boxes into overlay regions and text state lines, and delivers the lines to a queue
 * that other tasks may replace at any time. Reporting must hold before StateLine is called, since
 * that divides by the frame size. Report then passes the line to the stream, where it may wait
 * until there is room, the registration changes or the node closes. One lock guards the queue
 * together with a generation number, which tells a waiting put that its queue is no longer the
 * current one.
 */
#include "visiond/flow/tracking_common.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>

#include "common/log.h"
#include "visiond/flow/pace.h"

namespace node {
namespace {

constexpr int kLineWidthStepPx = 720;
// While a line waits for room, how often the wait looks at the queue again: the queue tells no
// one when it is read, so a full queue is polled.
constexpr auto kRoomPoll = std::chrono::milliseconds(2);
constexpr auto kStatsPeriod = std::chrono::seconds(1);

}  // namespace

std::string TrackingStateLine(bool running, bool lost, double cx, double cy) {
  char line[96];
  std::snprintf(line, sizeof line, "%s,%s,%.3f,%.3f\n", running ? "true" : "false", lost ? "true" : "false", cx, cy);
  return line;
}

// Adding 719 before the integer division rounds up: 720 gives 1439 / 720 = 1, and 721 gives 1440 /
// 720 = 2.
int TrackerLineWidth(int width) { return width <= 0 ? 0 : (width + kLineWidthStepPx - 1) / kLineWidthStepPx; }

std::optional<ax::RGN> TrackerRegion(double x, double y, double w, double h, int lineWidth) {
  // Tested first, because clamp lets a NaN through and converting one to int is undefined.
  if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(w) || !std::isfinite(h)) return std::nullopt;
  // Truncated toward zero; values beyond an int saturate rather than wrap.
  auto trunc = [](double v) {
    // The limits are applied while the value is still a double, since casting one out of range is
    // undefined.
    return static_cast<int>(
        std::clamp(std::trunc(v), double{std::numeric_limits<int>::min()}, double{std::numeric_limits<int>::max()}));
  };
  ax::RGN r;
  r.Type = ax::AX_IVPS_RGN_TYPE_RECT;
  r.Index = 0;
  r.X = trunc(x);
  r.Y = trunc(y);
  r.W = trunc(w);
  r.H = trunc(h);
  r.Color = kTrackerBoxColor;
  r.LineWidth = lineWidth;
  r.CornerRect = false;
  return r;
}

std::optional<ax::RGN> LimitedTrackerRegion(double x, double y, double w, double h, int width, int height,
                                            int lineWidth) {
  std::optional<ax::RGN> r = TrackerRegion(x, y, w, h, lineWidth);
  if (!r) return r;
  // clamp needs its upper bound to be no less than its lower, so a negative frame size counts as
  // 0.
  const int wMax = std::max(width, 0), hMax = std::max(height, 0);
  // Each value is limited alone, so X + W can still pass the edge: on a width of 1920, X 1900 with
  // W 100 stays as it is.
  r->X = std::clamp(r->X, 0, wMax);
  r->Y = std::clamp(r->Y, 0, hMax);
  r->W = std::clamp(r->W, 0, wMax);
  r->H = std::clamp(r->H, 0, hMax);
  return r;
}

std::vector<ax::DetectObject> DetectionsOf(const ax::NodeFrame& f) {
  if (const std::vector<ax::DetectObject>* objects = ax::ObjectsOf(f)) return *objects;
  std::vector<ax::DetectObject> out;
  if (const std::vector<ax::RGN>* regions = ax::RegionsOf(f)) {
    for (const ax::RGN& r : *regions) {
      ax::DetectObject o;
      o.X = r.X;
      o.Y = r.Y;
      o.W = r.W;
      o.H = r.H;
      out.push_back(o);
    }
  }
  return out;
}

void TrackingStream::Register(std::shared_ptr<TextQueue> queue) {
  {
    std::lock_guard lock(mu_);
    queue_ = std::move(queue);
    // Raised on every call, even for null or the same queue again, so each waiting Put sees that
    // its registration has ended.
    ++generation_;
  }
  changed_.notify_all();
}

bool TrackingStream::Registered() const {
  std::lock_guard lock(mu_);
  return queue_ != nullptr;
}

int TrackingStream::Waiting() const {
  std::lock_guard lock(mu_);
  return waiting_;
}

bool TrackingStream::Put(const std::string& line, std::stop_token stop) {
  std::unique_lock lock(mu_);
  if (!queue_) return false;
  // Remembered so that a line meant for this queue is not put into one registered during the wait.
  const uint64_t mine = generation_;
  for (;;) {
    if (stop.stop_requested() || generation_ != mine) return false;
    if (queue_->Closed()) return false;
    // Under our lock, so a withdrawal cannot come between the check above and the put.
    if (queue_->TrySend(line)) return true;
    ++waiting_;
    // The wait gives up the lock, which lets Register and Waiting in. It ends on a new generation,
    // a stop or the 2 ms poll, and the loop then checks everything again.
    changed_.wait_for(lock, stop, kRoomPoll, [&] { return generation_ != mine; });
    --waiting_;
  }
}

TrackerNode::TrackerNode(const std::string& label, int width, int height)
    : PassThroughNode<Tracker>(label, ax::AX_ID_MIN, 0), width_(width), height_(height), fps_(label) {}

void TrackerNode::Unlock() {
  stream_.Register(nullptr);
  PassThroughNode<Tracker>::Unlock();
}

ax::Error TrackerNode::RegisterTracking(std::shared_ptr<TextQueue> queue) {
  stream_.Register(std::move(queue));
  return {};
}

ax::DetectObject TrackerNode::RequestBox(double x, double y, int w, int h) const {
  ax::DetectObject box;
  // From centre to top left corner: x 0.5 on a width of 1920 with w 100 gives 960 - 50 = 910.
  // Dividing by 2.0 keeps the half pixel of an odd size.
  box.X = x * width_ - w / 2.0;
  box.Y = y * height_ - h / 2.0;
  box.W = w;
  box.H = h;
  return box;
}

bool TrackerNode::Reporting() const { return stream_.Registered() && width_ > 0 && height_ > 0; }

std::string TrackerNode::StateLine(bool running, bool lost, const ax::DetectObject& box) const {
  // The inverse of RequestBox: (910 + 50) / 1920 = 0.5.
  return TrackingStateLine(running, lost, (box.X + box.W / 2) / width_, (box.Y + box.H / 2) / height_);
}

void TrackerNode::Report(const std::optional<std::string>& line) {
  // A dropped line is not an error, so the answer of Put is ignored.
  if (line) stream_.Put(*line, CloseToken());
}

ax::Error TrackerNode::HandOnRegions(std::vector<ax::RGN> regions) {
  return HandOn(ax::MakeRegionsFrame(std::move(regions), kTrackerRgnIndex));
}

void DetectionTrackerNode::BeginRequest(double x, double y, int w, int h) {
  trackingBox_ = RequestBox(x, y, w, h);
  lostCount_ = 0;
  running_ = true;
  selectTrackingObject_ = true;
  selectTrackingObjectWait_ = 0;
  candidateTrackingObjects_.clear();
}

// The exchange reads and clears the count in one step, so a frame counted at that moment falls
// into this second or the next and is not lost.
FpsCounter::FpsCounter(std::string label)
    : label_(std::move(label)), task_([this](std::stop_token stop) {
        while (flow::SleepFor(stop, kStatsPeriod)) LOGF("%s %d", label_.c_str(), frames_.exchange(0));
      }) {}

}  // namespace node
