// fDSST through libscaletrack's interface, beside OpenCV's KCF and CSRT trackers, on one generated
// 1280 x 720 sequence (a textured target panning and zooming over a panning textured background),
// one thread. Each iteration starts every tracker on frame 0 (not timed) and tracks the rest; the
// time per frame and each tracker's mean IoU against the true boxes are printed at the end, with the
// reference / fDSST time ratios. fDSST gets the grey picture (what visiond passes: the luma plane),
// the OpenCV trackers the B, G, R one; both are prepared before timing.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/tracking.hpp>

#include "FDSSTTracker/exportc.h"
#include "testing/ratio_reporter.h"
#include "testing/tracking_sequence.h"

namespace {

constexpr double kCsrtRatioGoal = 25;  // fDSST at least this many times as fast as CSRT

struct Sequence {
  std::vector<cv::Mat> grey, bgr;
  std::vector<cv::Rect2d> boxes;  // true boxes
  cv::Rect start;                 // the first one in whole pixels
};

const Sequence& Frames() {
  static const Sequence seq = [] {
    testkit::tracking::Options options;  // 1280 x 720, target 96 x 64 zooming to 1.3 times
    options.frames = 48;
    const testkit::tracking::Sequence gen(options);
    Sequence s;
    for (int i = 0; i < gen.size(); ++i) {
      s.grey.emplace_back();
      s.bgr.emplace_back();
      gen.render(i, s.bgr.back());
      cv::cvtColor(s.bgr.back(), s.grey.back(), cv::COLOR_BGR2GRAY);
      s.boxes.push_back(gen.box(i));
    }
    s.start = gen.startBox(0);
    return s;
  }();
  return seq;
}

// A tracker under test: start on frame 0, then one call per frame giving the box.
struct Runner {
  std::function<void(const Sequence&)> start;
  std::function<cv::Rect2d(const Sequence&, size_t)> track;
};

std::map<std::string, double> g_iou;

void Track(benchmark::State& state, const std::string& name, const std::function<Runner()>& make) {
  const Sequence& seq = Frames();
  const size_t n = seq.boxes.size();
  double iou = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Runner r = make();
    r.start(seq);
    iou = 0;
    state.ResumeTiming();
    for (size_t i = 1; i < n; ++i) {
      const cv::Rect2d box = r.track(seq, i);
      state.PauseTiming();
      iou += testkit::tracking::Iou(box, seq.boxes[i]);
      state.ResumeTiming();
    }
  }
  g_iou[name] = iou / static_cast<double>(n - 1);
  state.counters["per_frame"] = benchmark::Counter(static_cast<double>(state.iterations()) * static_cast<double>(n - 1),
                                                   benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["IoU"] = g_iou[name];
}

Runner Fdsst() {
  auto handle = std::shared_ptr<fdssttracker_handle_t>(fdssttracker_create(), fdssttracker_release);
  Runner r;
  r.start = [handle](const Sequence& s) {
    const cv::Rect b = s.start;
    fdssttracker_start(handle.get(), s.grey[0].data, s.grey[0].cols, s.grey[0].rows, b.x, b.y, b.width, b.height);
  };
  r.track = [handle](const Sequence& s, size_t i) {
    const fdssttracker_box_t b = fdssttracker_track(handle.get(), s.grey[i].data, s.grey[i].cols, s.grey[i].rows);
    return cv::Rect2d(b.x, b.y, b.width, b.height);
  };
  return r;
}

Runner OpenCv(const cv::Ptr<cv::Tracker>& tracker) {
  Runner r;
  r.start = [tracker](const Sequence& s) { tracker->init(s.bgr[0], s.start); };
  r.track = [tracker](const Sequence& s, size_t i) {
    cv::Rect box;
    if (!tracker->update(s.bgr[i], box)) box = cv::Rect();
    return cv::Rect2d(box);
  };
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  cv::setNumThreads(1);
  Frames();  // generated before anything is timed

  const std::vector<std::pair<std::string, std::function<Runner()>>> trackers = {
      {"fDSST", Fdsst},
      {"KCF", [] { return OpenCv(cv::TrackerKCF::create()); }},
      {"CSRT", [] { return OpenCv(cv::TrackerCSRT::create()); }},
  };
  for (const auto& [name, make] : trackers)
    benchmark::RegisterBenchmark(("track/" + name).c_str(),
                                 [name = name, make = make](benchmark::State& st) { Track(st, name, make); })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->MinTime(2.0);

  benchmark::Initialize(&argc, argv);
  testkit::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  const double frames = static_cast<double>(Frames().boxes.size() - 1);
  const auto perFrame = [&](const std::string& name) { return reporter.Time("track/" + name) / frames; };
  const double ours = perFrame("fDSST");
  std::printf("\n1280x720, %d frames, one thread\n", static_cast<int>(frames) + 1);
  for (const auto& [name, make] : trackers) {
    const double t = perFrame(name);
    if (t <= 0) continue;
    std::printf("%-6s %8.3f ms/frame  mean IoU %.3f", name.c_str(), t, g_iou[name]);
    if (name != "fDSST" && ours > 0) std::printf("  %s / fDSST time: %.2f", name.c_str(), t / ours);
    std::printf("\n");
  }
  if (const double csrt = perFrame("CSRT"); ours > 0 && csrt > 0) {
    std::printf("CSRT / fDSST time: %.2f (goal: at least %.0f)\n", csrt / ours, kCsrtRatioGoal);
  }
  return 0;
}
