// Staple (libblendtrack, through its four functions) per frame beside OpenCV's KCF and CSRT trackers
// (contrib tracking module) on one generated 1280x720 sequence: a textured target panning and
// zooming over a textured ground, with known boxes. One thread. Every benchmark tracks each frame
// of the sequence once, started on the first frame's true box; it reports the mean IoU against the
// known boxes (a frame a tracker reports lost counts 0), and the end prints the time ratios.
//
// libblendtrack prints a timing line per track on standard output: while the benchmarks run,
// standard output goes to /dev/null and the report to a copy of the original. Its debug picture
// "im_patch_bg.jpg" goes to a temporary working directory, removed at the end.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

#include <opencv2/core/utility.hpp>
#include <opencv2/tracking.hpp>
#include <opencv2/video/tracking.hpp>

#include "STAPLE/exportc.h"
#include "testing/ratio_reporter.h"
#include "testing/temp_dir.h"
#include "testing/tracking_sequence.h"

namespace {

struct Sequence {
  testkit::tracking::Sequence seq;
  std::vector<cv::Mat> frames;  // rendered before any timing
};

// One tracker behind start and track; track reports false when the tracker says it lost the target.
class Tracker {
 public:
  virtual ~Tracker() = default;
  virtual void start(const cv::Mat& frame, const cv::Rect& box) = 0;
  virtual bool track(const cv::Mat& frame, cv::Rect2d& box) = 0;
};

class StapleTracker : public Tracker {
 public:
  StapleTracker() : handle_(stapletracker_create()) {}
  ~StapleTracker() override { stapletracker_release(handle_); }
  void start(const cv::Mat& frame, const cv::Rect& b) override {
    stapletracker_start(handle_, frame.data, frame.cols, frame.rows, b.x, b.y, b.width, b.height);
  }
  bool track(const cv::Mat& frame, cv::Rect2d& box) override {
    const stapletracker_box_t r = stapletracker_track(handle_, frame.data, frame.cols, frame.rows);
    box = cv::Rect2d(r.x, r.y, r.width, r.height);
    return r.width > 0;
  }

 private:
  stapletracker_handle_t* handle_;
};

// cv::TrackerKCF or cv::TrackerCSRT.
template <typename T>
class OpenCvTracker : public Tracker {
 public:
  void start(const cv::Mat& frame, const cv::Rect& box) override {
    tracker_ = T::create();
    tracker_->init(frame, box);
  }
  bool track(const cv::Mat& frame, cv::Rect2d& box) override {
    cv::Rect r;
    const bool found = tracker_->update(frame, r);
    box = r;
    return found;
  }

 private:
  cv::Ptr<cv::Tracker> tracker_;
};

template <typename T>
void TrackPerFrame(benchmark::State& state, const Sequence* s) {
  T tracker;
  const int n = static_cast<int>(s->frames.size());
  tracker.start(s->frames[0], s->seq.startBox(0));
  double iouSum = 0;
  int tracked = 0, lost = 0;
  int i = 1;
  cv::Rect2d box;
  for (auto _ : state) {
    const bool found = tracker.track(s->frames[i], box);
    state.PauseTiming();
    iouSum += found ? testkit::tracking::Iou(box, s->seq.box(i)) : 0.0;
    lost += found ? 0 : 1;
    ++tracked;
    if (++i == n) {  // a further pass starts afresh
      tracker.start(s->frames[0], s->seq.startBox(0));
      i = 1;
    }
    state.ResumeTiming();
  }
  state.counters["mean_IoU"] = tracked > 0 ? iouSum / tracked : 0.0;
  state.counters["lost"] = lost;
}

// Writes straight to a file descriptor.
class FdBuf : public std::streambuf {
 public:
  explicit FdBuf(int fd) : fd_(fd) {}

 protected:
  int overflow(int c) override {
    if (c == traits_type::eof()) return 0;
    const char ch = static_cast<char>(c);
    return ::write(fd_, &ch, 1) == 1 ? c : traits_type::eof();
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    std::streamsize done = 0;
    while (done < n) {
      const ssize_t w = ::write(fd_, s + done, static_cast<size_t>(n - done));
      if (w <= 0) break;
      done += w;
    }
    return done;
  }

 private:
  int fd_;
};

}  // namespace

int main(int argc, char** argv) {
  cv::setNumThreads(1);
  static Sequence s{testkit::tracking::Sequence(), {}};
  s.frames.resize(s.seq.size());
  for (int i = 0; i < s.seq.size(); ++i) s.seq.render(i, s.frames[i]);
  const int passes = s.seq.size() - 1;

  const char* names[] = {"Staple (libblendtrack)", "KCF (OpenCV)", "CSRT (OpenCV)"};
  constexpr double kCsrtRatioGoal = 8;  // Staple at least this many times as fast as CSRT
  benchmark::RegisterBenchmark(names[0], TrackPerFrame<StapleTracker>, &s)
      ->Iterations(passes)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark(names[1], TrackPerFrame<OpenCvTracker<cv::TrackerKCF>>, &s)
      ->Iterations(passes)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark(names[2], TrackPerFrame<OpenCvTracker<cv::TrackerCSRT>>, &s)
      ->Iterations(passes)
      ->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);

  const testkit::WorkDir scratch("bench-staple");
  if (!scratch.ok()) return 1;

  std::fflush(stdout);
  const int report = dup(STDOUT_FILENO);
  const int devnull = open("/dev/null", O_WRONLY);
  if (report < 0 || devnull < 0) return 1;
  dup2(devnull, STDOUT_FILENO);
  close(devnull);
  FdBuf buf(report);
  std::ostream out(&buf);
  testkit::RatioReporter reporter(isatty(report) ? benchmark::ConsoleReporter::OO_ColorTabular
                                                 : benchmark::ConsoleReporter::OO_Tabular);
  reporter.SetOutputStream(&out);
  reporter.SetErrorStream(&out);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::fflush(stdout);

  struct Result {
    double time = 0, iou = 0;
  };
  const auto at = [&](const char* name) { return Result{reporter.Time(name), reporter.Counter(name, "mean_IoU")}; };
  const Result staple = at(names[0]);
  char line[160];
  std::snprintf(line, sizeof line, "\n%d frames of %dx%d, one thread\n", s.seq.size(), s.seq.frameSize().width,
                s.seq.frameSize().height);
  out << line;
  for (const char* name : names) {
    const Result r = at(name);
    if (r.time <= 0) continue;
    std::snprintf(line, sizeof line, "  %-24s %8.2f ms/frame  mean IoU %.3f", name, r.time, r.iou);
    out << line;
    if (name != names[0] && staple.time > 0) {
      std::snprintf(line, sizeof line, "  Staple / this %.2f", staple.time / r.time);
      out << line;
    }
    out << "\n";
  }
  if (const Result csrt = at(names[2]); staple.time > 0 && csrt.time > 0) {
    std::snprintf(line, sizeof line, "CSRT / Staple time: %.2f (goal: at least %.0f)\n", csrt.time / staple.time,
                  kCsrtRatioGoal);
    out << line;
  }
  out.flush();
  close(report);
  benchmark::Shutdown();
  return 0;
}
