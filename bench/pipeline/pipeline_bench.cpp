// Whole pipelines on this PC, built by the pipeline manager with the streaming server on loopback.
//
//   FileChannel: CPU seconds per frame of a file channel (a 1080p30 H.264 clip decoded, scaled to
//   1280x720, encoded as H.264 at 4 Mbit/s and published; the ffmpeg child that decodes for it is
//   counted) beside Debian's ffmpeg doing the same decode, scale and libx264 encode of the same
//   clip with the encoder's settings. Printed as a ratio; goal: at most 1.0. Beside it, what the ffmpeg
//   child and visiond's own threads each take per frame.
//
//   Latency: capture to client. The stand-in sensor draws its capture time into a corner as a
//   block code (platform/sensors/stamp.h). A client of our own on libavformat and libavcodec
//   takes the stream over TCP on loopback and reads the stamp of each picture the moment it is
//   decoded; its stages (capture to the unit read, the decode) and the steps of the stream's time
//   stamps are printed as a table (p50, p99) over 300 frames at 1080p30, after the first two
//   seconds (what came while a client was connecting arrives at once). Beside it, for
//   reference, the ffmpeg command-line tool as a client, cut to that corner: it writes a picture
//   out only after decoding the next. Goal: p50 under one frame period plus 15 ms, p99 at most
//   twice the p50, through our client.
//
// Run by hand: build/default/bench/pipeline/pipeline_bench (needs /usr/bin/ffmpeg).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
}

#include "ax_test.h"
#include "platform/sensors/stamp.h"
#include "libs/streamserver/testing/running_server.h"
#include "testing/clips.h"
#include "testing/payload_root.h"
#include "testing/ratio_reporter.h"
#include "testing/run.h"
#include "visiond/flow/flow.h"
#include "visiond/flow_ipc/pipeline_manager.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kServerJson = R"({"listen": "127.0.0.1", "rtsp": {"enabled": true, "port": 0}})";
constexpr int kFps = 30;
constexpr int kOutWidth = 1280, kOutHeight = 720;
constexpr int kKbps = 4000;
constexpr int kClipSeconds = 10;
constexpr int kWindowSeconds = 10;  // our measuring window
constexpr int kLatencyFrames = 300;
// Pictures not counted at a client's start: what came while it was connecting arrives at once.
constexpr int kJoinFrames = 60;
constexpr double kRatioGoal = 1.0;
constexpr double kLatencyMarginMs = 15;

double Seconds(const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; }

double ProcessCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

double ChildrenCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_CHILDREN, &u);
  return Seconds(u.ru_utime) + Seconds(u.ru_stime);
}

// The running children of this process whose command line holds `needle`.
std::vector<int> ChildrenWith(const std::string& needle) {
  std::vector<int> pids;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "children");
    for (int pid; in >> pid;) {
      std::ifstream cmd("/proc/" + std::to_string(pid) + "/cmdline");
      std::string line((std::istreambuf_iterator<char>(cmd)), std::istreambuf_iterator<char>());
      if (line.find(needle) != std::string::npos) pids.push_back(pid);
    }
  }
  return pids;
}

// User and system CPU seconds of a running process (its waited-for children included).
double CpuOf(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::string f;
  double ticks = 0;
  for (int i = 3; i <= 17 && fields >> f; ++i) {  // fields 14 to 17: utime, stime, cutime, cstime
    if (i >= 14) ticks += std::atof(f.c_str());
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

ax::Config Channel() {
  ax::Config c;
  c.Rtsp = true;
  c.RtspPath = "bench";
  c.Type = "h264";
  c.Bitrate = kKbps;
  c.RcMode = "cbr";
  c.Framerate = kFps;
  c.InfoOsd = true;
  c.DigitalZoom = 1;
  return c;
}

// One pipeline of `config` and what it needs around it: a private PAYLOAD_ROOT tree, "./ffmpeg"
// in the working directory, the streaming server on loopback. Taken down in the tests' order.
class OnePipeline {
 public:
  explicit OnePipeline(const ax::Config& config) {
    AX_TEST_Reset();
    std::string err;
    if (!server_.Start(kServerJson, &err)) Fail("streaming server: " + err);
    configs_ = ax::MakeConfigs({config});
    ax::Result<std::unique_ptr<flow_ipc::PipelineManager>> m = flow_ipc::MakePipelineManager(configs_, *server_);
    if (!m.ok()) Fail(m.error().str());
    manager_ = std::move(*m);
    ax::Result<flow_ipc::Pipeline*> p = manager_->BuildPipeline(0, configs_[0]);
    if (!p.ok()) Fail(p.error().str());
    if (ax::Error e = (*p)->StartPublish("rtsp://127.0.0.1/bench")) Fail(e.str());
    url_ = server_.Url("bench");
    if (streamserver::testing::ProbeOverTcp(url_, 30s).rfind("h264,", 0) != 0) Fail("the stream never came");
  }
  ~OnePipeline() {
    flow::StopPumps();
    flow::JoinPumps();
    manager_.reset();
    AX_TEST_Reset();
    server_.Stop();
  }
  const std::string& url() const { return url_; }

 private:
  [[noreturn]] static void Fail(const std::string& why) {
    std::fprintf(stderr, "pipeline_bench: %s\n", why.c_str());
    std::exit(1);
  }

  testkit::FFmpegWorkDir work_;
  testkit::PayloadRoot root_{"/mnt/mmc/VID"};
  streamserver::testing::RunningServer server_;
  ax::Configs configs_;
  std::unique_ptr<flow_ipc::PipelineManager> manager_;
  std::string url_;
};

const std::string& TheClip() {
  static const std::string clip = testkit::Clip("1920x1080", kClipSeconds, "libx264");
  if (clip.empty()) std::abort();
  return clip;
}

void Ours_FileChannel(benchmark::State& state) {
  const std::string clip = TheClip();
  ax::Config c = Channel();
  c.Src = "file://" + clip;
  c.Width = kOutWidth;
  c.Height = kOutHeight;
  OnePipeline p(c);
  const std::vector<int> source = ChildrenWith(clip);
  if (source.size() != 1) return state.SkipWithError("the file road's ffmpeg child was not found");
  for (auto _ : state) {
    const double own0 = ProcessCpuSeconds(), source0 = CpuOf(source[0]);
    const auto t0 = std::chrono::steady_clock::now();
    // A client takes the stream for the window, so the publisher sends every packet on.
    testkit::RunResult r =
        testkit::Run({"ffmpeg", "-nostdin", "-loglevel", "error", "-rtsp_transport", "tcp", "-i", p.url(), "-t",
                      std::to_string(kWindowSeconds), "-f", "null", "-", "-progress", "pipe:1", "-nostats"},
                     60s);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double own = ProcessCpuSeconds() - own0, fromSource = CpuOf(source[0]) - source0;
    const double cpu = own + fromSource;
    std::string errors;
    const int received = streamserver::testing::DecodedFrames(r, &errors);
    // The source is paced at the clip's rate: every second of the window is 30 frames through.
    const double frames = wall * kFps;
    if (received < kWindowSeconds * kFps * 9 / 10) state.SkipWithError(("frames lost: " + errors).c_str());
    state.SetIterationTime(cpu / frames);
    state.counters["client_frames"] = received;
    state.counters["cpu_cores"] = cpu / wall;
    state.counters["source_ms"] = 1000 * fromSource / frames;
    state.counters["own_ms"] = 1000 * own / frames;
  }
}

void Reference_FileChannel(benchmark::State& state) {
  const std::string clip = TheClip();
  const std::string rate = std::to_string(kKbps) + "k";
  const std::string gop = std::to_string(2 * kFps);  // the encoder's GOP: two seconds
  for (auto _ : state) {
    const double cpu0 = ChildrenCpuSeconds();
    testkit::RunResult r = testkit::Run({testkit::kSystemFFmpeg,
                                         "-nostdin",
                                         "-loglevel",
                                         "error",
                                         "-i",
                                         clip,
                                         "-an",
                                         "-s",
                                         std::to_string(kOutWidth) + "x" + std::to_string(kOutHeight),
                                         "-pix_fmt",
                                         "nv12",
                                         "-c:v",
                                         "libx264",
                                         "-preset",
                                         "ultrafast",
                                         "-tune",
                                         "zerolatency",
                                         "-profile:v",
                                         "high",
                                         "-b:v",
                                         rate,
                                         "-maxrate",
                                         rate,
                                         "-bufsize",
                                         rate,
                                         "-g",
                                         gop,
                                         "-keyint_min",
                                         gop,
                                         "-bf",
                                         "0",
                                         "-qmin",
                                         "10",
                                         "-qmax",
                                         "51",
                                         "-forced-idr",
                                         "1",
                                         "-x264-params",
                                         "scenecut=0:sliced-threads=1",
                                         "-threads",
                                         "4",
                                         "-y",
                                         "-f",
                                         "h264",
                                         "/dev/null"},
                                        300s);
    const double cpu = ChildrenCpuSeconds() - cpu0;
    if (r.status != 0) return state.SkipWithError(("ffmpeg: " + r.err).c_str());
    state.SetIterationTime(cpu / (kClipSeconds * kFps));
  }
}

// Milliseconds from capture to the client's decoded picture, one per frame read.
std::vector<double> Latencies(const std::string& url, int frames) {
  using namespace sensors::stamp;
  const int x = Left(1920), y = Top(1080);
  testkit::Process client;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return {};
  const std::string crop = "crop=" + std::to_string(kWidth) + ":" + std::to_string(kHeight) + ":" + std::to_string(x) +
                           ":" + std::to_string(y);
  if (!client.Start({testkit::kSystemFFmpeg,
                     "-nostdin",
                     "-loglevel",
                     "error",
                     "-fflags",
                     "nobuffer",
                     "-flags",
                     "low_delay",
                     "-probesize",
                     "32768",
                     "-analyzeduration",
                     "0",
                     "-threads",
                     "1",
                     "-rtsp_transport",
                     "tcp",
                     "-i",
                     url,
                     "-vf",
                     crop,
                     "-f",
                     "rawvideo",
                     "-pix_fmt",
                     "gray",
                     "-"},
                    {.out = fds[1]})) {
    return {};
  }
  close(fds[1]);
  std::vector<uint8_t> cut(static_cast<size_t>(kWidth) * kHeight);
  std::vector<double> ms;
  int joined = 0;
  while (static_cast<int>(ms.size()) < frames) {
    size_t got = 0;
    while (got < cut.size()) {
      const ssize_t n = read(fds[0], cut.data() + got, cut.size() - got);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    if (got < cut.size()) break;
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const uint64_t nowUs = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(now).count());
    const std::optional<uint64_t> stamp = Read(cut.data(), kWidth);
    if (!stamp) continue;  // a picture the encoder smeared
    if (joined++ < kJoinFrames) continue;
    ms.push_back(static_cast<double>((nowUs - *stamp) & kMask) / 1000.0);
  }
  close(fds[0]);
  client.Kill();
  return ms;
}

uint64_t WallUs() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(now).count());
}

// What our client measured, one entry per stamped picture (the steps per unit after the first).
struct ClientStages {
  std::vector<double> readMs;    // capture -> the client has the picture's whole unit
  std::vector<double> decodeMs;  // unit read -> picture decoded
  std::vector<double> totalMs;   // capture -> picture decoded
  std::vector<double> stepMs;    // time stamp step between units, minus the frame period
};

// A client that hands each picture over as soon as it is decoded: libavformat's RTSP demuxer
// over TCP without buffering, no stream probing (the SDP's parameter sets suffice), and a
// decoder in low-delay mode that spreads a picture's slices over threads (frame threads would
// hold each picture back for the next ones), so no picture waits for the next.
ClientStages ClientLatencies(const std::string& url, int frames) {
  using namespace sensors::stamp;
  ClientStages s;
  AVDictionary* opts = nullptr;
  av_dict_set(&opts, "rtsp_transport", "tcp", 0);
  av_dict_set(&opts, "fflags", "nobuffer", 0);
  av_dict_set(&opts, "timeout", "10000000", 0);  // microseconds without data: give up
  AVFormatContext* fmt = nullptr;
  const int opened = avformat_open_input(&fmt, url.c_str(), nullptr, &opts);
  av_dict_free(&opts);
  if (opened < 0) return s;
  const int video = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  const AVCodec* codec = video >= 0 ? avcodec_find_decoder(fmt->streams[video]->codecpar->codec_id) : nullptr;
  AVCodecContext* dec = codec ? avcodec_alloc_context3(codec) : nullptr;
  if (dec == nullptr || avcodec_parameters_to_context(dec, fmt->streams[video]->codecpar) < 0) {
    avcodec_free_context(&dec);
    avformat_close_input(&fmt);
    return s;
  }
  dec->flags |= AV_CODEC_FLAG_LOW_DELAY;
  dec->thread_type = FF_THREAD_SLICE;
  dec->thread_count = 4;
  if (avcodec_open2(dec, codec, nullptr) < 0) {
    avcodec_free_context(&dec);
    avformat_close_input(&fmt);
    return s;
  }
  const double tickMs = 1000.0 * av_q2d(fmt->streams[video]->time_base);
  AVPacket* packet = av_packet_alloc();
  AVFrame* picture = av_frame_alloc();
  int64_t lastPts = AV_NOPTS_VALUE;
  int joined = 0;
  while (static_cast<int>(s.totalMs.size()) < frames && av_read_frame(fmt, packet) >= 0) {
    if (packet->stream_index != video) {
      av_packet_unref(packet);
      continue;
    }
    const uint64_t readUs = WallUs();
    if (packet->pts != AV_NOPTS_VALUE && lastPts != AV_NOPTS_VALUE) {
      s.stepMs.push_back(static_cast<double>(packet->pts - lastPts) * tickMs - 1000.0 / kFps);
    }
    lastPts = packet->pts;
    const int sent = avcodec_send_packet(dec, packet);
    av_packet_unref(packet);
    if (sent < 0) continue;
    while (avcodec_receive_frame(dec, picture) == 0) {
      const uint64_t doneUs = WallUs();
      const int x = Left(picture->width), y = Top(picture->height);
      std::optional<uint64_t> stamp;
      if (x >= 0 && y >= 0 && picture->linesize[0] > 0) {
        stamp = Read(picture->data[0] + static_cast<size_t>(y) * picture->linesize[0] + x,
                     static_cast<size_t>(picture->linesize[0]));
      }
      av_frame_unref(picture);
      if (!stamp) continue;  // a picture the encoder smeared
      if (joined++ < kJoinFrames) continue;
      s.readMs.push_back(static_cast<double>((readUs - *stamp) & kMask) / 1000.0);
      s.decodeMs.push_back(static_cast<double>(doneUs - readUs) / 1000.0);
      s.totalMs.push_back(static_cast<double>((doneUs - *stamp) & kMask) / 1000.0);
    }
  }
  av_frame_free(&picture);
  av_packet_free(&packet);
  avcodec_free_context(&dec);
  avformat_close_input(&fmt);
  return s;
}

double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[std::min(v.size() - 1, static_cast<size_t>(p * (v.size() - 1) + 0.5))];
}

void Ours_Latency1080p30(benchmark::State& state) {
  setenv("PAYLOAD_SENSOR_STAMP", "1", 1);
  ax::Config c = Channel();
  c.Src = "vin://imx415?width=1920&height=1080";
  c.Width = 1920;
  c.Height = 1080;
  OnePipeline p(c);
  for (auto _ : state) {
    const ClientStages ours = ClientLatencies(p.url(), kLatencyFrames);
    if (static_cast<int>(ours.totalMs.size()) < kLatencyFrames) {
      state.SkipWithError("our client read too few stamped pictures");
      break;
    }
    const std::vector<double> cli = Latencies(p.url(), kLatencyFrames);
    if (static_cast<int>(cli.size()) < kLatencyFrames) {
      state.SkipWithError("the ffmpeg client read too few stamped pictures");
      break;
    }
    const double p50 = Percentile(ours.totalMs, 0.5);
    state.SetIterationTime(p50 / 1000);
    const auto both = [&](const std::string& name, const std::vector<double>& v) {
      state.counters[name + "_p50_ms"] = Percentile(v, 0.5);
      state.counters[name + "_p99_ms"] = Percentile(v, 0.99);
    };
    both("read", ours.readMs);
    both("decode", ours.decodeMs);
    both("total", ours.totalMs);
    std::vector<double> stepError;
    for (double d : ours.stepMs) stepError.push_back(std::abs(d));
    both("step_error", stepError);
    both("cli", cli);
  }
  unsetenv("PAYLOAD_SENSOR_STAMP");
}

BENCHMARK(Ours_FileChannel)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(Reference_FileChannel)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(Ours_Latency1080p30)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  testkit::RatioReporter reporter("Ours", "Reference", "CPU per frame, ours / ffmpeg");
  benchmark::RunSpecifiedBenchmarks(&reporter);
  if (const double r = reporter.Ratio("Ours_FileChannel", "Reference_FileChannel"); r > 0) {
    reporter.Print(
        "file channel: CPU per frame ours %.2f ms (ffmpeg child %.2f, visiond %.2f), ffmpeg %.2f ms; ratio %.2f (goal: "
        "at most %.1f)\n",
        reporter.Time("Ours_FileChannel"), reporter.Counter("Ours_FileChannel", "source_ms"),
        reporter.Counter("Ours_FileChannel", "own_ms"), reporter.Time("Reference_FileChannel"), r, kRatioGoal);
  }
  if (const double p50 = reporter.Counter("Ours_Latency1080p30", "total_p50_ms"); p50 > 0) {
    const auto row = [&](const char* stage, const std::string& name) {
      reporter.Print("  %-52s %8.1f %8.1f\n", stage, reporter.Counter("Ours_Latency1080p30", name + "_p50_ms"),
                     reporter.Counter("Ours_Latency1080p30", name + "_p99_ms"));
    };
    reporter.Print("capture to client at 1080p30, %d frames (ms):\n  %-52s %8s %8s\n", kLatencyFrames, "stage", "p50",
                   "p99");
    row("capture -> our client has the picture's unit", "read");
    row("unit read -> picture decoded", "decode");
    row("capture -> picture, our client", "total");
    row("time stamp step - frame period (absolute)", "step_error");
    row("capture -> picture, ffmpeg command line (reference)", "cli");
    const double goal = 1000.0 / kFps + kLatencyMarginMs;
    const double p99 = reporter.Counter("Ours_Latency1080p30", "total_p99_ms");
    reporter.Print("goal: p50 at most %.1f ms (%s), p99 at most twice the p50 (%s)\n", goal,
                   p50 <= goal ? "met" : "missed", p99 <= 2 * p50 ? "met" : "missed");
  }
  benchmark::Shutdown();
  return 0;
}
