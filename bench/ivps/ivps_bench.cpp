// Times a frame's way through an IVPS group (send, process on the group's worker, take the
// output) beside the OpenCV calls that do the same work on the same frame, and prints the
// ratio of each pair. Run by hand: build/default/bench/ivps/ivps_bench
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>

#include <opencv2/imgproc.hpp>

#include "ax_test.h"
#include "testing/pictures.h"
#include "testing/ratio_reporter.h"
#include "visiond/ax/ivps/ivps.h"
#include "visiond/ax/pool/pool.h"
#include "visiond/ax/sys/sys.h"
#include "visiond/ax/sys/views.h"

namespace {

constexpr int kSrcWidth = 3840;
constexpr int kSrcHeight = 2160;

// One 4K NV12 scene in a pool block, and the same bytes as OpenCV planes.
struct Source {
  ax::NodeFrame frame;
  cv::Mat y, uv;
};

Source MakeSource(int poolId) {
  Source s;
  s.frame = pool::GetVideoFrame(kSrcWidth, kSrcHeight, ax::AX_FORMAT_YUV420_SEMIPLANAR, poolId).value();
  const std::vector<uint8_t> nv12 =
      testkit::pictures::ToNv12(testkit::pictures::Scene(kSrcWidth, kSrcHeight), kSrcWidth);
  auto* data = static_cast<uint8_t*>(s.frame.Blk.VirAddr);
  std::memcpy(data, nv12.data(), nv12.size());
  s.y = cv::Mat(kSrcHeight, kSrcWidth, CV_8UC1, data);
  s.uv = cv::Mat(kSrcHeight / 2, kSrcWidth / 2, CV_8UC2, data + kSrcWidth * kSrcHeight);
  return s;
}

// The source frame for the OpenCV runs, from the common pools.
Source CommonSource() {
  AX_TEST_Reset();
  sys::Init();
  pool::SetConfig(kSrcWidth, kSrcHeight);
  pool::Init();
  return MakeSource(-1);
}

void Done(Source& src) {
  pool::ReleaseBlock(src.frame.Blk);
  AX_TEST_Reset();
}

// An IVPS group with filter 2 set by the keywords, fed and drained once per iteration.
void RunGroup(benchmark::State& state,
              const std::vector<std::pair<std::string, std::vector<ivps::FilterArg>>>& keywords) {
  AX_TEST_Reset();
  sys::Init();
  ivps::Init();
  ax::PoolConfig config{.Width = kSrcWidth,
                        .WidthStride = kSrcWidth,
                        .Height = kSrcHeight,
                        .BlkCnt = 3,
                        .PixelFmt = ax::AX_FORMAT_YUV420_SEMIPLANAR};
  const int poolId = pool::CreatePool(config).value();
  ivps::CreateGroup(0);
  ivps::SetPipelineAttrDefault(0, 1, poolId);
  ivps::StartGroup(0);
  ivps::EnableChn(0, 0);
  for (const auto& [keyword, args] : keywords) ivps::ConfigFilter(0, 2, keyword, args);
  Source src = MakeSource(poolId);
  for (auto _ : state) {
    if (ax::Error err = ivps::SendFrame(0, src.frame)) return state.SkipWithError(err.c_str());
    ax::Result<ivps::ChnFrame> out = ivps::GetChnFrameTimeout(0, -1);
    if (!out.ok()) return state.SkipWithError(out.error().c_str());
    ivps::ReleaseChnFrame(0, out->Frame);
  }
  Done(src);
}

void Ivps_Scale4kTo1080p(benchmark::State& state) { RunGroup(state, {{"enable", {1920, 1080}}}); }

void Ivps_Nv12To640Bgr(benchmark::State& state) {
  RunGroup(state, {{"enable", {640, 640}}, {"format", {ax::AX_FORMAT_BGR888}}});
}

void OpenCv_Scale4kTo1080p(benchmark::State& state) {
  Source src = CommonSource();
  cv::Mat y(1080, 1920, CV_8UC1), uv(540, 960, CV_8UC2);
  for (auto _ : state) {
    cv::resize(src.y, y, y.size(), 0, 0, cv::INTER_AREA);
    cv::resize(src.uv, uv, uv.size(), 0, 0, cv::INTER_AREA);
    benchmark::DoNotOptimize(y.data);
    benchmark::DoNotOptimize(uv.data);
  }
  Done(src);
}

void OpenCv_Nv12To640Bgr(benchmark::State& state) {
  Source src = CommonSource();
  cv::Mat bgr(kSrcHeight, kSrcWidth, CV_8UC3), small(640, 640, CV_8UC3);
  for (auto _ : state) {
    cv::cvtColorTwoPlane(src.y, src.uv, bgr, cv::COLOR_YUV2BGR_NV12);
    cv::resize(bgr, small, small.size(), 0, 0, cv::INTER_AREA);
    benchmark::DoNotOptimize(small.data);
  }
  Done(src);
}

// Ours runs on the group's worker: wall-clock time is what counts.
BENCHMARK(Ivps_Scale4kTo1080p)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(OpenCv_Scale4kTo1080p)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Ivps_Nv12To640Bgr)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(OpenCv_Nv12To640Bgr)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  testkit::RatioReporter reporter("Ivps", "OpenCv", "ivps / opencv");
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
