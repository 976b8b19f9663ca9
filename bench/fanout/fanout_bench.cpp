// Times the fan-out of one frame to 4 copies: the copy manager (its copies served by tasks that
// live as long as the manager) beside the way it was done before, a task started per copy for
// every frame, and prints the ratio of each pair. Each iteration hands one frame over and drains
// the copies again, in both. Run by hand: build/default/bench/fanout/fanout_bench
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "ax_test.h"
#include "testing/ratio_reporter.h"
#include "common/log.h"
#include "visiond/ax/pool/pool.h"
#include "visiond/ax/sys/views.h"
#include "visiond/flow/flow.h"
#include "visiond/flow/node/copy.h"

namespace {

constexpr int kCopies = 4;
constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr size_t kPacketBytes = 16 * 1024;  // an encoded 1080p picture of a steady scene

// The SDK and one input frame: a 1080p NV12 picture on a pool block, or a packet.
struct Input {
  ax::NodeFrame frame;
  std::vector<uint8_t> packet;

  explicit Input(bool video) {
    AX_TEST_Reset();
    flow::Init();
    if (video) {
      frame = pool::GetVideoFrame(kWidth, kHeight, ax::AX_FORMAT_YUV420_SEMIPLANAR, -1).value();
      std::memset(frame.Blk.VirAddr, 0x5A, static_cast<size_t>(frame.Blk.Size));
      frame.Width = kWidth;
      frame.Height = kHeight;
      frame.Format = ax::AX_FORMAT_YUV420_SEMIPLANAR;
    } else {
      packet.assign(kPacketBytes, 0x33);
      frame.Type = ax::NodeFrameBytes;
      frame.Frame = packet.data();
      frame.Size = static_cast<int>(packet.size());
      frame.Keyframe = true;
    }
  }
  ~Input() {
    if (frame.Type == ax::NodeFrameVideo) pool::ReleaseBlock(frame.Blk);
    AX_TEST_Reset();
  }
};

// Takes the queued copy out of every copy and gives it back, as the links behind would.
void Drain(const std::vector<node::Copy*>& copies, benchmark::State& state) {
  for (node::Copy* c : copies) {
    node::FrameResult got = c->GetFrame(nullptr);
    if (!got.frame) return state.SkipWithError("a copy gave nothing");
    c->ReleaseFrame(*got.frame);
  }
}

void SendLogged(node::Copy& c, const ax::NodeFrame& frame) {
  if (ax::Error err = c.SendFrame(frame)) LOGF("[%s] %s", c.Label().c_str(), err.c_str());
}

// Before: every copy but the last on a task started for this frame, the last on the caller.
void ThreadPerCopy(benchmark::State& state, bool video) {
  Input in(video);
  std::vector<std::unique_ptr<node::Copy>> owned;
  std::vector<node::Copy*> copies;
  for (int i = 0; i < kCopies; ++i) copies.push_back(owned.emplace_back(node::NewCopy(1, nullptr, -1)).get());
  for (auto _ : state) {
    {
      std::vector<std::jthread> tasks;
      for (int i = 0; i + 1 < kCopies; ++i) tasks.emplace_back(SendLogged, std::ref(*copies[i]), std::cref(in.frame));
      SendLogged(*copies.back(), in.frame);
    }
    Drain(copies, state);
  }
}

// Now: the copy manager.
void Manager(benchmark::State& state, bool video) {
  Input in(video);
  node::CopyManager manager(-1);
  std::vector<node::Copy*> copies;
  for (int i = 0; i < kCopies; ++i) copies.push_back(&manager.Copy(1));
  for (auto _ : state) {
    manager.SendFrame(in.frame);
    Drain(copies, state);
  }
}

void Ours_Frame1080pTo4Copies(benchmark::State& state) { Manager(state, true); }
void ThreadPerCopy_Frame1080pTo4Copies(benchmark::State& state) { ThreadPerCopy(state, true); }
void Ours_PacketTo4Copies(benchmark::State& state) { Manager(state, false); }
void ThreadPerCopy_PacketTo4Copies(benchmark::State& state) { ThreadPerCopy(state, false); }

// The work is spread over tasks: wall-clock time is what counts.
BENCHMARK(Ours_Frame1080pTo4Copies)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(ThreadPerCopy_Frame1080pTo4Copies)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(Ours_PacketTo4Copies)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(ThreadPerCopy_PacketTo4Copies)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  testkit::RatioReporter reporter("Ours", "ThreadPerCopy", "manager / thread per copy");
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
