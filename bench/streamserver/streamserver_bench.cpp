// The streaming server's CPU cost of a push on the publisher's task with 0, 1 and 4 clients,
// beside a plain GStreamer pipeline fed the same way (appsrc ! fakesink: one copy into a buffer
// and a push), and the time from a push to the arrival of the access unit's last RTP packet at
// an RTSP client on loopback, beside the same parse-and-payload chain in a plain pipeline (appsrc
// ! h264parse ! rtph264pay ! appsink). Prints the ratios at the end, among them the fan-out's:
// a push to 4 clients against a push to one, as the publisher's task pays it (its CPU time and
// its wall time) and as the whole server does (the process's CPU time a unit, less the clients'
// readers). Inputs (640x360 H.264 for the pushes, 1080p for the receipts, made by ffmpeg) are
// prepared outside the timed loops.
#include <benchmark/benchmark.h>
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <thread>

#include "libs/streamserver/server.h"
#include "libs/streamserver/testing/rtsp_probe.h"
#include "testing/clips.h"
#include "testing/ratio_reporter.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using streamserver::testing::RtpPacket;
using streamserver::testing::RtspProbe;

constexpr int kFps = 30;
constexpr auto kFrameInterval = std::chrono::microseconds(1'000'000 / kFps);

double CpuUs(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

std::vector<testkit::AccessUnit>& Units() {
  static std::vector<testkit::AccessUnit> units = [] {
    std::string error;
    auto u = testkit::Stream({}, &error);
    if (u.empty()) std::fprintf(stderr, "no stream: %s\n", error.c_str());
    return u;
  }();
  return units;
}

// One server on a free loopback port for the whole run.
struct Bench {
  testkit::TempDir dir;
  std::unique_ptr<streamserver::Server> server;
  std::thread runner;

  Bench() {
    const std::string path = (dir.path() / "streamserver.json").string();
    std::ofstream(path) << R"({"listen": "127.0.0.1", "rtsp": {"port": 0}})";
    std::string error;
    server = streamserver::Server::Create(streamserver::Options{{path}}, &error);
    if (!server) {
      std::fprintf(stderr, "%s\n", error.c_str());
      std::exit(1);
    }
    runner = std::thread([this] { server->Run(); });
  }
  ~Bench() {
    server->Quit();
    runner.join();
  }
};

Bench& TheBench() {
  static Bench bench;
  return bench;
}

// Clients that read everything they get, each on a task of its own.
class Watchers {
 public:
  Watchers(streamserver::Session& session, int count) {
    // Pushes at the stream's pace until every client has its first packet (each waits for a key
    // frame), then leaves the session to the benchmark.
    std::atomic<bool> ready{false};
    std::thread pacer([&] {
      for (size_t i = 0; !ready; ++i) {
        (void)session.WriteVideo(streamserver::kPayloadH264, static_cast<int64_t>(i) * 33,
                                 Units()[i % Units().size()].bytes);
        std::this_thread::sleep_for(kFrameInterval);
      }
    });
    for (int i = 0; i < count; ++i) {
      auto probe = std::make_unique<RtspProbe>();
      std::string error;
      if (!probe->Play(TheBench().server->RtspPort(), "/" + session.name(), 10s, &error)) {
        std::fprintf(stderr, "client: %s\n", error.c_str());
      }
      RtpPacket packet;
      probe->Next(&packet, 10s);
      probes_.push_back(std::move(probe));
    }
    ready = true;
    pacer.join();
    for (auto& p : probes_) {
      readers_.emplace_back([probe = p.get()](std::stop_token stop) {
        RtpPacket packet;
        while (!stop.stop_requested()) probe->Next(&packet, 100ms);
      });
    }
  }

  // The CPU time the clients' readers have taken, in microseconds.
  double ReadersCpuUs() {
    double sum = 0;
    for (std::jthread& r : readers_) {
      clockid_t clock{};
      if (pthread_getcpuclockid(r.native_handle(), &clock) == 0) sum += CpuUs(clock);
    }
    return sum;
  }

 private:
  std::vector<std::unique_ptr<RtspProbe>> probes_;
  std::vector<std::jthread> readers_;  // stop before the probes go
};

// Times each push on its own, one per millisecond with stamps a millisecond apart: fast enough
// for a steady load, slow enough that every client keeps up and gets every unit. The time is the
// CPU time the push took on the calling task (manual time), which a busy machine's scheduling
// does not stretch; "wall_us" is its wall time.
constexpr auto kPushInterval = 1ms;

template <class PushFn>
void Paced(benchmark::State& state, PushFn push) {
  auto next = Clock::now();
  int64_t i = 0;
  std::chrono::duration<double, std::micro> wall{0};
  for (auto _ : state) {
    const auto start = Clock::now();
    const double cpuStart = CpuUs(CLOCK_THREAD_CPUTIME_ID);
    push(i++);
    const double cpu = CpuUs(CLOCK_THREAD_CPUTIME_ID) - cpuStart;
    wall += Clock::now() - start;
    state.SetIterationTime(cpu / 1e6);
    next += kPushInterval;
    std::this_thread::sleep_until(next);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["wall_us"] = wall.count() / static_cast<double>(state.iterations());
}

void PushIntoServer(benchmark::State& state) {
  std::string error;
  auto session = TheBench().server->OpenSession("push" + std::to_string(state.range(0)), &error);
  Watchers watchers(*session, static_cast<int>(state.range(0)));
  const auto& units = Units();
  const uint64_t lostBefore = session->Stats().droppedPackets;
  const double processStart = CpuUs(CLOCK_PROCESS_CPUTIME_ID), readersStart = watchers.ReadersCpuUs();
  Paced(state, [&](int64_t i) {
    const auto& au = units[static_cast<size_t>(i) % units.size()];
    benchmark::DoNotOptimize(session->WriteVideo(streamserver::kPayloadH264, 100'000 + i, au.bytes));
  });
  // Everything the process spent meanwhile but the clients' reading: the publisher, the clients'
  // pipelines and sends, the server's loop.
  const double server = (CpuUs(CLOCK_PROCESS_CPUTIME_ID) - processStart) - (watchers.ReadersCpuUs() - readersStart);
  state.counters["server_cpu_us"] = server / static_cast<double>(state.iterations());
  state.counters["lost"] = static_cast<double>(session->Stats().droppedPackets - lostBefore);
}

GstElement* Pipeline(const char* launch) {
  GError* err = nullptr;
  GstElement* pipeline = gst_parse_launch(launch, &err);
  if (!pipeline) {
    std::fprintf(stderr, "%s\n", err->message);
    std::exit(1);
  }
  GstElement* src = gst_bin_get_by_name(GST_BIN(pipeline), "src");
  GstCaps* caps = gst_caps_from_string("video/x-h264,stream-format=byte-stream,alignment=au");
  g_object_set(src, "caps", caps, "is-live", TRUE, "format", GST_FORMAT_TIME, "block", FALSE, nullptr);
  gst_caps_unref(caps);
  gst_object_unref(src);
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  return pipeline;
}

void Push(GstAppSrc* src, const std::vector<uint8_t>& bytes, int64_t ms) {
  GstBuffer* buf = gst_buffer_new_memdup(bytes.data(), bytes.size());
  GST_BUFFER_PTS(buf) = GST_BUFFER_DTS(buf) = static_cast<GstClockTime>(ms) * GST_MSECOND;
  gst_app_src_push_buffer(src, buf);
}

void PushIntoAppsrc(benchmark::State& state) {
  GstElement* pipeline = Pipeline("appsrc name=src ! fakesink sync=false");
  GstAppSrc* src = GST_APP_SRC(gst_bin_get_by_name(GST_BIN(pipeline), "src"));
  const auto& units = Units();
  Paced(state, [&](int64_t i) { Push(src, units[static_cast<size_t>(i) % units.size()].bytes, i); });
  gst_object_unref(src);
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(pipeline);
}

// Units as the publishing encoder makes them at 1080p (several RTP packets each), for the
// push-to-receipt figure.
std::vector<testkit::AccessUnit>& FullHdUnits() {
  static std::vector<testkit::AccessUnit> units = [] {
    std::string error;
    auto u = testkit::Stream({.width = 1920, .height = 1080, .gop = 60, .seconds = 6}, &error);
    if (u.empty()) std::fprintf(stderr, "no 1080p stream: %s\n", error.c_str());
    return u;
  }();
  return units;
}

constexpr uint32_t kRtpTicksPerUnit = 33 * 90;  // stamps 33 ms apart on the 90 kHz clock
constexpr int kH264Delimiter = 9;

bool IsDelimiter(const RtpPacket& p) {
  const std::vector<int> types = RtspProbe::NalTypes(p.payload, videopacket::Codec::kH264);
  return p.marker && types.size() == 1 && types[0] == kH264Delimiter;
}

// Push-to-receipt at the stream's own pace (manual time: only push to receipt is counted). The
// client is drained before the timed loop, so the last packet of a unit (the delimiter after its
// picture) that each push waits for is that push's own; "unpaired" counts receipts whose RTP
// time is not one unit after the last.
void PushToRtspClient(benchmark::State& state) {
  std::string error;
  auto session = TheBench().server->OpenSession("latency", &error);
  std::atomic<bool> playing{false};
  RtspProbe probe;
  // The client joins at a key frame: push at pace until it has one whole access unit.
  std::thread joiner([&] {
    probe.Play(TheBench().server->RtspPort(), "/latency", 10s, &error);
    RtpPacket packet;
    while (probe.Next(&packet, 10s) && !packet.marker) {
    }
    playing = true;
  });
  const auto& units = FullHdUnits();
  if (units.empty()) return state.SkipWithError("no 1080p stream");
  size_t i = 0;
  for (; !playing; ++i) {
    (void)session->WriteVideo(streamserver::kPayloadH264, static_cast<int64_t>(i) * 33, units[i % units.size()].bytes);
    std::this_thread::sleep_for(kFrameInterval);
  }
  joiner.join();
  // Drain: whatever is still on its way arrives before the first timed push.
  RtpPacket packet;
  std::optional<uint32_t> lastUnit;
  while (probe.Next(&packet, 300ms)) {
    if (IsDelimiter(packet)) lastUnit = packet.timestamp;
  }
  int unpaired = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    (void)session->WriteVideo(streamserver::kPayloadH264, static_cast<int64_t>(i) * 33, units[i % units.size()].bytes);
    ++i;
    // The unit's last packet is the delimiter after its picture (a packet of its own).
    bool got = false;
    while ((got = probe.Next(&packet, 5s)) && !IsDelimiter(packet)) {
    }
    if (!got) return state.SkipWithError("the client received no more");
    if (lastUnit && packet.timestamp - *lastUnit != kRtpTicksPerUnit) ++unpaired;
    lastUnit = packet.timestamp;
    state.SetIterationTime(std::chrono::duration<double>(packet.received - start).count());
    std::this_thread::sleep_until(start + kFrameInterval);
  }
  state.counters["unpaired"] = unpaired;
}

void PushToAppsink(benchmark::State& state) {
  GstElement* pipeline = Pipeline(
      "appsrc name=src ! h264parse ! rtph264pay config-interval=0 ! appsink name=sink sync=false max-buffers=0");
  GstAppSrc* src = GST_APP_SRC(gst_bin_get_by_name(GST_BIN(pipeline), "src"));
  GstAppSink* sink = GST_APP_SINK(gst_bin_get_by_name(GST_BIN(pipeline), "sink"));
  const auto& units = FullHdUnits();
  if (units.empty()) return state.SkipWithError("no 1080p stream");
  // Until the parser has its caps, from the first key frame.
  Push(src, units[0].bytes, 0);
  if (GstSample* s = gst_app_sink_pull_sample(sink)) gst_sample_unref(s);
  size_t i = 1;
  auto lastOfUnit = [&] {
    for (;;) {
      GstSample* sample = gst_app_sink_try_pull_sample(sink, 5 * GST_SECOND);
      if (!sample) return;
      const bool marker = GST_BUFFER_FLAG_IS_SET(gst_sample_get_buffer(sample), GST_BUFFER_FLAG_MARKER);
      gst_sample_unref(sample);
      if (marker) return;
    }
  };
  lastOfUnit();
  for (auto _ : state) {
    const auto start = Clock::now();
    Push(src, units[i % units.size()].bytes, static_cast<int64_t>(i) * 33);
    ++i;
    lastOfUnit();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    std::this_thread::sleep_until(start + kFrameInterval);
  }
  gst_object_unref(src);
  gst_object_unref(sink);
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(pipeline);
}

}  // namespace

int main(int argc, char** argv) {
  gst_init(&argc, &argv);
  if (Units().empty()) return 1;
  for (int clients : {0, 1, 4}) {
    benchmark::RegisterBenchmark(("push/server/clients:" + std::to_string(clients)).c_str(), PushIntoServer)
        ->Arg(clients)
        ->UseManualTime()
        ->Iterations(3000)
        ->Unit(benchmark::kMicrosecond);
  }
  benchmark::RegisterBenchmark("push/appsrc ! fakesink", PushIntoAppsrc)
      ->UseManualTime()
      ->Iterations(3000)
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("receipt/rtsp client over tcp", PushToRtspClient)
      ->UseManualTime()
      ->Iterations(150)
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("receipt/appsrc ! h264parse ! rtph264pay ! appsink", PushToAppsink)
      ->UseManualTime()
      ->Iterations(150)
      ->Unit(benchmark::kMicrosecond);
  benchmark::Initialize(&argc, argv);
  testkit::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  const auto at = [&](const std::string& name) { return reporter.Time(name); };
  const double reference = at("push/appsrc ! fakesink");
  std::printf("\nratios (time / time):\n");
  for (int clients : {0, 1, 4}) {
    const double ours = at("push/server/clients:" + std::to_string(clients));
    if (ours > 0 && reference > 0) {
      std::printf("  push into the server with %d client(s) / appsrc ! fakesink  %.2f\n", clients, ours / reference);
    }
  }
  const std::string one = "push/server/clients:1", four = "push/server/clients:4";
  const auto fanOut = [&](const char* what, double a, double b) {
    if (a > 0 && b > 0) std::printf("  fan-out, 4 clients / 1 client: %s  %.2f\n", what, a / b);
  };
  fanOut("push CPU on the publisher's task", at(four), at(one));
  fanOut("push wall time", reporter.Counter(four, "wall_us"), reporter.Counter(one, "wall_us"));
  fanOut("server CPU a unit", reporter.Counter(four, "server_cpu_us"), reporter.Counter(one, "server_cpu_us"));
  const double rtsp = at("receipt/rtsp client"), plain = at("receipt/appsrc");
  if (rtsp > 0 && plain > 0) std::printf("  push to RTSP client receipt / push to appsink  %.2f\n", rtsp / plain);
  benchmark::Shutdown();
  return 0;
}
