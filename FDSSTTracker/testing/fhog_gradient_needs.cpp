// What fhog_gradient.cpp takes from fhog.cpp and from OpenCV's core library, in plain C++, so the
// gradient kernels and their form tests build for another processor with nothing but a cross
// compiler and OpenCV's headers (scripts/check-fhog-arm). Not part of any library.
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include "FDSSTTracker/fhog.hpp"

namespace cv {
// The one OpenCV function CV_Assert calls: a failed check throws as OpenCV's would.
void error(int, const String& message, const char* function, const char*, int) {
  throw std::runtime_error(std::string(function) + ": " + message);
}
}  // namespace cv

float* fhogScratch(FhogScratch use, size_t count) {
  struct Free {
    void operator()(float* p) const { std::free(p); }
  };
  struct Slot {
    std::unique_ptr<float, Free> block;
    size_t count = 0;
  };
  thread_local std::array<Slot, static_cast<size_t>(FhogScratch::kCount)> slots;
  Slot& s = slots[static_cast<size_t>(use)];
  if (count > s.count || !s.block) {
    const size_t rounded = (count + 4) & ~size_t{3};
    s.block.reset(static_cast<float*>(std::aligned_alloc(16, rounded * sizeof(float))));
    if (!s.block) throw std::bad_alloc();
    std::memset(s.block.get(), 0, rounded * sizeof(float));
    s.count = count;
  }
  return s.block.get();
}

const float* acosTable() {
  constexpr int kSteps = 10000;
  static const std::array<float, kAcosTableLast - kAcosTableFirst + 1> table = [] {
    std::array<float, kAcosTableLast - kAcosTableFirst + 1> t{};
    const auto at = [&t](int i) -> float& { return t[static_cast<size_t>(i - kAcosTableFirst)]; };
    for (int i = kAcosTableFirst; i < -kSteps; ++i) at(i) = 3.14159274f;
    for (int i = -kSteps; i < kSteps; ++i) at(i) = std::acos(static_cast<float>(i) / static_cast<float>(kSteps));
    for (int i = kSteps; i <= kAcosTableLast; ++i) at(i) = 0.0f;
    for (int i = kAcosTableFirst; i < 1000; ++i)
      if (at(i) > 3.1415918f) at(i) = 3.1415918f;
    return t;
  }();
  return table.data() - kAcosTableFirst;
}
