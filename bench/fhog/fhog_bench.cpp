// fHOG of the patches the trackers describe per frame, in the vector form (SSE2 or NEON) and the
// scalar form, beside cv::HOGDescriptor::compute on the same pixels (4-pixel cells, 2 x 2-cell
// blocks, 9 bins) as a yardstick. Prints the scalar / vector and fHOG / HOGDescriptor time ratios at
// the end.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>

#include "FDSSTTracker/fhog.hpp"
#include "FDSSTTracker/sse.hpp"
#include "STAPLE/feature_maps.hpp"
#include "testing/ratio_reporter.h"

namespace {

struct Patch {
  std::string name;
  cv::Mat pixels;
  std::function<void(const cv::Mat&)> features;
};

cv::Mat RandomPatch(int rows, int cols, int type) {
  cv::Mat m(rows, cols, type);
  cv::RNG rng(rows * cols);
  rng.fill(m, cv::RNG::UNIFORM, 0, 256);
  // Smooth a little, so gradients look like an image's rather than noise.
  cv::GaussianBlur(m, m, cv::Size(3, 3), 0);
  return m;
}

void Fhog(benchmark::State& state, const Patch& patch, sse::Form form) {
  const sse::Form saved = sse::setForm(form);
  for (auto _ : state) patch.features(patch.pixels);
  sse::setForm(saved);
}

void HogDescriptor(benchmark::State& state, const Patch& patch) {
  // The descriptor's window must be a whole number of block strides: the largest that fits.
  const cv::Size win((patch.pixels.cols - 8) / 4 * 4 + 8, (patch.pixels.rows - 8) / 4 * 4 + 8);
  const cv::HOGDescriptor hog(win, cv::Size(8, 8), cv::Size(4, 4), cv::Size(4, 4), 9);
  const cv::Mat view = patch.pixels(cv::Rect(cv::Point(0, 0), win));
  std::vector<float> descriptor;
  for (auto _ : state) {
    hog.compute(view, descriptor);
    benchmark::DoNotOptimize(descriptor.data());
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<Patch> patches = {
      {"grey 104x104 (fDSST search window)", RandomPatch(104, 104, CV_8UC1),
       [](const cv::Mat& p) {
         cv::Mat f = fhog(p, 4, 9, 0.2f, false);
         benchmark::DoNotOptimize(f.data);
       }},
      {"colour 178x127 (Staple template, fhog28)", RandomPatch(127, 178, CV_8UC3),
       [](const cv::Mat& p) {
         cv::Mat f;
         fhog28(f, p, 4, 9, 0.2f, false);
         benchmark::DoNotOptimize(f.data);
       }},
      {"colour 32x16 (scale sample, fhog31)", RandomPatch(16, 32, CV_8UC3),
       [](const cv::Mat& p) {
         cv::Mat f;
         fhog31(f, p, 4, 9, 0.2f, false);
         benchmark::DoNotOptimize(f.data);
       }},
  };
  for (const Patch& p : patches) {
    if (sse::vectorAvailable())
      benchmark::RegisterBenchmark((p.name + "/fhog " FHOG_VECTOR_NAME).c_str(), Fhog, p, sse::Form::kVector)
          ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark((p.name + "/fhog scalar").c_str(), Fhog, p, sse::Form::kScalar)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark((p.name + "/HOGDescriptor").c_str(), HogDescriptor, p)->Unit(benchmark::kMicrosecond);
  }
  benchmark::Initialize(&argc, argv);
  testkit::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  std::printf("\nratios (time / time):\n");
  for (const Patch& p : patches) {
    const auto at = [&](const char* what) { return reporter.Time(p.name + "/" + what); };
    const double vector = at("fhog " FHOG_VECTOR_NAME), scalar = at("fhog scalar"), hog = at("HOGDescriptor");
    const double ours = vector > 0 ? vector : scalar;
    std::printf("  %-42s", p.name.c_str());
    if (vector > 0 && scalar > 0) std::printf("  scalar / " FHOG_VECTOR_NAME " %.2f", scalar / vector);
    if (ours > 0 && hog > 0) std::printf("  fhog / HOGDescriptor %.2f", ours / hog);
    std::printf("\n");
  }
  benchmark::Shutdown();
  return 0;
}
