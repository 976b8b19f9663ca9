// Times FFPipe reading raw 1080p NV12 frames from an ffmpeg child into pool blocks beside the
// same ffmpeg run writing into `cat >/dev/null`, and prints the ratio. ffmpeg copies a short
// raw clip in a loop, so its own work is small and the pipe and the reader are what is timed.
// Run by hand: build/default/bench/ffpipe/ffpipe_bench (needs /usr/bin/ffmpeg).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/common/ratio_reporter.h"
#include "common/child.h"
#include "visiond/ax/pool/pool.h"
#include "visiond/ax/sys/sys.h"
#include "visiond/flow/node/ffpipe.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kClipFrames = 6;
constexpr int kLoops = 10;  // frames per run: kClipFrames x kLoops
constexpr int kFrames = kClipFrames * kLoops;
constexpr const char* kSystemFFmpeg = "/usr/bin/ffmpeg";

// A folder with "./ffmpeg" and a short raw clip, made once and made the working directory.
struct Setup {
  fs::path dir;
  std::string clip;
  Setup() {
    std::string templ = (fs::temp_directory_path() / "ffpipe_bench_XXXXXX").string();
    if (!mkdtemp(templ.data())) std::abort();
    dir = templ;
    clip = (dir / "clip.nv12").string();
    fs::create_symlink(kSystemFFmpeg, dir / "ffmpeg");
    common::Child child;
    int fd = -1;
    const std::string size = std::to_string(kWidth) + "x" + std::to_string(kHeight);
    if (child.Spawn(kSystemFFmpeg,
                    {"-hide_banner", "-loglevel", "error", "-nostdin", "-f", "lavfi", "-i",
                     "testsrc2=size=" + size + ":rate=30", "-frames:v", std::to_string(kClipFrames), "-f", "rawvideo",
                     "-pix_fmt", "nv12", "-y", clip},
                    fd) != 0) {
      std::abort();
    }
    close(fd);
    child.Wait();
    fs::current_path(dir);
    if (sys::Init() || pool::SetConfig(kWidth, kHeight) || pool::Init()) std::abort();
  }
  ~Setup() {
    std::error_code ec;
    fs::remove_all(dir, ec);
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
  std::vector<std::string> text{kSystemFFmpeg, "-hide_banner"};
  const std::vector<std::string> args = s.Args();
  text.insert(text.end(), args.begin(), args.end());
  std::vector<char*> ffArgv;
  for (std::string& a : text) ffArgv.push_back(a.data());
  ffArgv.push_back(nullptr);
  char catName[] = "cat";
  char* catArgv[] = {catName, nullptr};
  for (auto _ : state) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_t ff, cat;
    posix_spawn_file_actions_init(&ff);
    posix_spawn_file_actions_adddup2(&ff, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_init(&cat);
    posix_spawn_file_actions_adddup2(&cat, fds[0], STDIN_FILENO);
    posix_spawn_file_actions_addopen(&cat, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t ffPid = -1, catPid = -1;
    if (posix_spawn(&ffPid, kSystemFFmpeg, &ff, nullptr, ffArgv.data(), environ) != 0) std::abort();
    if (posix_spawnp(&catPid, "cat", &cat, nullptr, catArgv, environ) != 0) std::abort();
    close(fds[0]);
    close(fds[1]);
    waitpid(ffPid, nullptr, 0);
    waitpid(catPid, nullptr, 0);
    posix_spawn_file_actions_destroy(&ff);
    posix_spawn_file_actions_destroy(&cat);
  }
  state.SetBytesProcessed(state.iterations() * kFrames * int64_t{kWidth} * kHeight * 3 / 2);
}

BENCHMARK(Ours_Raw1080p)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Reference_Raw1080p)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bench::RatioReporter reporter("Ours", "Reference", "FFPipe / (ffmpeg | cat >/dev/null)");
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
