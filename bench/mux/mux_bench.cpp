// The serial link's receive path (mux demultiplexer, then the user private frame parser on every
// port-0 payload) over 64 MiB of mixed frames and noise, beside a plain memchr scan for the sync
// bytes of the same buffer; prints MB/s of each and the ratio of their times.
// Run by hand: build/default/bench/mux/bench_mux
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "common/crc16.h"
#include "mountd/mux/frame.h"
#include "mountd/user/frame.h"
#include "testing/mux_line.h"
#include "testing/ratio_reporter.h"

using namespace mountd::mux;
using namespace mountd::user;

namespace {

constexpr size_t kStreamBytes = 64u << 20;

std::vector<uint8_t> UserFrame(std::mt19937& rng, size_t length) {
  std::vector<uint8_t> f(length);
  for (uint8_t& b : f) b = static_cast<uint8_t>(rng());
  f[0] = 0xA8;
  f[1] = 0xE5;
  f[2] = static_cast<uint8_t>(length);
  f[3] = static_cast<uint8_t>(length >> 8);
  const uint16_t crc = common::Crc16Xmodem(f.data(), length - 2);
  f[length - 2] = static_cast<uint8_t>(crc >> 8);
  f[length - 1] = static_cast<uint8_t>(crc);
  return f;
}

// Port-0 frames holding user frames, other ports' frames, and stretches of random noise.
const std::vector<uint8_t>& Stream() {
  static const std::vector<uint8_t> stream = [] {
    std::mt19937 rng(24);
    std::vector<uint8_t> s;
    s.reserve(kStreamBytes + 1024);
    while (s.size() < kStreamBytes) {
      std::vector<uint8_t> f;
      switch (rng() % 4) {
        case 0:
        case 1:
          f = testkit::MuxLineFrame(0, UserFrame(rng, 60 + rng() % 40));
          break;
        case 2: {
          std::vector<uint8_t> p(rng() % 200);
          for (uint8_t& b : p) b = static_cast<uint8_t>(rng());
          f = testkit::MuxLineFrame(static_cast<uint8_t>(1 + rng() % 3), p);
          break;
        }
        default:
          f.resize(rng() % 64);
          for (uint8_t& b : f) b = static_cast<uint8_t>(rng());
          break;
      }
      s.insert(s.end(), f.begin(), f.end());
    }
    s.resize(kStreamBytes);
    return s;
  }();
  return stream;
}

void ours_scan(benchmark::State& state) {
  const auto& s = Stream();
  for (auto _ : state) {
    mux_parser mux;
    user_frame_parser user;
    uint64_t frames = 0;
    mux.feed(s, [&](uint8_t port, std::span<const uint8_t> payload) {
      if (port != 0) return;
      user_feed r;
      while (!payload.empty()) {
        payload = payload.subspan(user.feed_some(payload, r));
        frames += r == user_feed::frame;
      }
    });
    benchmark::DoNotOptimize(frames);
    state.counters["user_frames"] = static_cast<double>(frames);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(s.size()));
}

// The floor any parser of this stream pays: find every A5 C3 with memchr.
void memchr_scan(benchmark::State& state) {
  const auto& s = Stream();
  for (auto _ : state) {
    uint64_t syncs = 0;
    const uint8_t* p = s.data();
    const uint8_t* end = s.data() + s.size();
    while (p < end) {
      const void* hit = std::memchr(p, 0xA5, static_cast<size_t>(end - p));
      if (!hit) break;
      p = static_cast<const uint8_t*>(hit) + 1;
      syncs += p < end && *p == 0xC3;
    }
    benchmark::DoNotOptimize(syncs);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(s.size()));
}

BENCHMARK(ours_scan)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(memchr_scan)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  testkit::RatioReporter reporter("ours", "memchr", "ours / memchr (time)");
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
