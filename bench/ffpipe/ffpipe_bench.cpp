// Times FFPipe reading raw 1080p NV12 frames from an ffmpeg child into pool blocks beside the
// same ffmpeg run writing into `cat >/dev/null`, and prints the ratio. ffmpeg copies a short
// raw clip in a loop, so its own work is small and the pipe and the reader are what is timed.
// Run by hand: build/default/bench/ffpipe/ffpipe_bench (needs /usr/bin/ffmpeg).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "testing/clips.h"
#include "testing/ratio_reporter.h"
#include "visiond/ax/pool/pool.h"
#include "visiond/ax/sys/sys.h"
#include "visiond/flow/node/ffpipe.h"

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kClipFrames = 6;
constexpr int kLoops = 10;  // frames per run: kClipFrames x kLoops
constexpr int kFrames = kClipFrames * kLoops;

// A working directory with "./ffmpeg" and a short raw clip, made once.
struct Setup {
  testkit::FFmpegWorkDir work;
  std::string clip = (work.path() / "clip.nv12").string();
  Setup() {
    const std::string size = std::to_string(kWidth) + "x" + std::to_string(kHeight);
    if (!work.ok() || !testkit::RunFFmpeg({"-f", "lavfi", "-i", "testsrc2=size=" + size + ":rate=30", "-frames:v",
                                           std::to_string(kClipFrames), "-f", "rawvideo", "-pix_fmt", "nv12", clip})) {
      std::abort();
    }
    if (sys::Init() || pool::SetConfig(kWidth, kHeight) || pool::Init()) std::abort();
  }
  // ffmpeg's arguments after its program name: the clip, looped, out as raw NV12.
  std::vector<std::string> Args() const {
    const std::string size = std::to_string(kWidth) + "x" + std::to_string(kHeight);
    return {"-loglevel", "error",    "-nostdin", "-stream_loop", std::to_string(kLoops - 1),
            "-f",        "rawvideo", "-pix_fmt", "nv12",         "-s",
            size,        "-i",       clip,       "-f",           "rawvideo",
            "-pix_fmt",  "nv12",     "-s",       size,           "-"};
  }
};

Setup& TheSetup() {
  static Setup s;
  return s;
}

void Ours_Raw1080p(benchmark::State& state) {
  Setup& s = TheSetup();
  auto made = node::NewFFPipe(kWidth, kHeight, ax::AX_FORMAT_YUV420_SEMIPLANAR);
  if (!made.ok()) std::abort();
  node::FFPipe& n = **made;
  const std::vector<std::string> args = s.Args();
  for (auto _ : state) {
    if (n.Start(args)) std::abort();
    int frames = 0;
    for (;;) {
      node::FrameResult got = n.GetFrame(nullptr);
      if (got.err) break;  // the child's end
      benchmark::DoNotOptimize(got.frame->Blk.VirAddr);
      n.ReleaseFrame(*got.frame);
      ++frames;
    }
    if (frames != kFrames) state.SkipWithError("frames lost");
    while (n.Running()) usleep(100);  // the watcher marks the end before the next start
  }
  state.SetBytesProcessed(state.iterations() * kFrames * int64_t{kWidth} * kHeight * 3 / 2);
}

// ffmpeg ... -f rawvideo - | cat >/dev/null, as two children joined by a pipe.
void Reference_Raw1080p(benchmark::State& state) {
  Setup& s = TheSetup();
  std::vector<std::string> ffArgv{testkit::kSystemFFmpeg, "-hide_banner"};
  const std::vector<std::string> args = s.Args();
  ffArgv.insert(ffArgv.end(), args.begin(), args.end());
  for (auto _ : state) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) std::abort();
    testkit::Process ff, cat;
    // ffmpeg's log stays on our standard error, as it did in the shell pipeline.
    if (!ff.Start(ffArgv, {.out = fds[1], .err = STDERR_FILENO})) std::abort();
    if (!cat.Start({"cat"}, {.in = fds[0]})) std::abort();
    close(fds[0]);
    close(fds[1]);
    ff.Wait(std::chrono::minutes(5));
    cat.Wait(std::chrono::minutes(5));
  }
  state.SetBytesProcessed(state.iterations() * kFrames * int64_t{kWidth} * kHeight * 3 / 2);
}

BENCHMARK(Ours_Raw1080p)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Reference_Raw1080p)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  testkit::RatioReporter reporter("Ours", "Reference", "FFPipe / (ffmpeg | cat >/dev/null)");
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
