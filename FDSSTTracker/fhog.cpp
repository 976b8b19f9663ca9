// fHOG: blocks, the arc-cosine table, block normalisation, channel building and the fhog forms.
// The per-pixel gradient and histogram work is in fhog_gradient.cpp.
#include "FDSSTTracker/fhog.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

constexpr float kPiF = 3.14159274f;
constexpr int kAcosSteps = 10000;  // table entries per unit of cosine
constexpr size_t kAcosTableSize = kAcosTableLast - kAcosTableFirst + 1;
static_assert(kAcosTableSize == 20020);

// Weight of the texture channels (about 1 / sqrt(18)).
constexpr float kTextureWeight = 0.2357f;

// Planes, cells and element counts must stay addressable with int offsets.
void checkGrid(int h, int w, int binSize, int nOrients) {
  CV_Assert(binSize >= 1 && nOrients >= 1);
  CV_Assert(h >= 2 && w >= 2);
  // The block normalisers need at least 2 x 2 cells.
  CV_Assert(h / binSize >= 2 && w / binSize >= 2);
  CV_Assert(static_cast<double>(h) * w * (3.0 * nOrients + 5) < static_cast<double>(INT32_MAX));
}

FhogPlanes zeroedPlanes(size_t count) {
  FhogPlanes p(static_cast<float*>(wrCalloc(count, sizeof(float))));
  if (!p) CV_Error(cv::Error::StsNoMem, "fhog: out of memory");
  return p;
}

}  // namespace

void* alMalloc(size_t size, int alignment) {
  CV_Assert(alignment > 0 && (alignment & (alignment - 1)) == 0);
  const size_t extra = static_cast<size_t>(alignment) - 1 + sizeof(void*);
  CV_Assert(size <= SIZE_MAX - extra);
  void* raw = std::malloc(size + extra);
  if (raw == nullptr) return nullptr;
  const uintptr_t aligned =
      (reinterpret_cast<uintptr_t>(raw) + sizeof(void*) + alignment - 1) & ~static_cast<uintptr_t>(alignment - 1);
  // The slot may be less aligned than a pointer (small alignments), so it is copied, not assigned.
  std::memcpy(reinterpret_cast<void*>(aligned - sizeof(void*)), &raw, sizeof(void*));
  return reinterpret_cast<void*>(aligned);
}

void alFree(void* aligned) {
  if (aligned == nullptr) return;
  void* raw;
  std::memcpy(&raw, static_cast<char*>(aligned) - sizeof(void*), sizeof(void*));
  std::free(raw);
}

void* wrCalloc(size_t num, size_t size) { return std::calloc(num, size); }
void* wrMalloc(size_t size) { return std::malloc(size); }
void wrFree(void* block) { std::free(block); }

AlignedFloats alignedFloats(size_t count) {
  const size_t padded = (count + 3) & ~static_cast<size_t>(3);
  CV_Assert(padded >= count && padded <= SIZE_MAX / sizeof(float));
  AlignedFloats p(static_cast<float*>(alMalloc(padded * sizeof(float), 16)));
  if (!p) CV_Error(cv::Error::StsNoMem, "fhog: out of memory");
  std::memset(p.get(), 0, padded * sizeof(float));
  return p;
}

float* fhogScratch(FhogScratch use, size_t count) {
  struct Slot {
    AlignedFloats block;
    size_t count = 0;
  };
  thread_local std::array<Slot, static_cast<size_t>(FhogScratch::kCount)> slots;
  Slot& s = slots[static_cast<size_t>(use)];
  if (count > s.count || !s.block) {
    // Half as much again, so slowly growing sizes (a target getting nearer) settle soon.
    const size_t grown = std::max(count, s.count + s.count / 2);
    s.block = alignedFloats(std::max<size_t>(grown, 4));
    s.count = std::max<size_t>(grown, 4);
  }
  return s.block.get();
}

const float* acosTable() {
  // Function-local static: built once, thread-safe, on first use.
  static const std::array<float, kAcosTableSize> table = [] {
    std::array<float, kAcosTableSize> t{};
    const auto at = [&t](int i) -> float& { return t[static_cast<size_t>(i - kAcosTableFirst)]; };
    for (int i = kAcosTableFirst; i < -kAcosSteps; ++i) at(i) = kPiF;
    for (int i = -kAcosSteps; i < kAcosSteps; ++i)
      at(i) = std::acos(static_cast<float>(i) / static_cast<float>(kAcosSteps));
    for (int i = kAcosSteps; i <= kAcosTableLast; ++i) at(i) = 0.0f;
    // Keeps pi itself out, so the angles below the axis (pi added) stay under 2 pi.
    const float highest = kPiF - 1e-6f;
    for (int i = kAcosTableFirst; i < 1000; ++i)
      if (at(i) > highest) at(i) = highest;
    return t;
  }();
  return table.data() - kAcosTableFirst;
}

namespace {

// The normaliser grid of hogNormMatrix into N ((hb + 1) x (wb + 1) floats), with `energy` (hb x wb
// floats) as room for the cells' energies.
void normsInto(const float* H, int nOrients, int hb, int wb, int bin, float* N, float* energy) {
  const size_t nb = static_cast<size_t>(hb) * wb;
  std::fill(energy, energy + nb, 0.0f);
  for (int o = 0; o < nOrients; ++o) {
    const float* p = H + o * nb;
    for (size_t i = 0; i < nb; ++i) energy[i] += p[i] * p[i];
  }
  const float eps =
      2.5e-5f / static_cast<float>(bin) / static_cast<float>(bin) / static_cast<float>(bin) / static_cast<float>(bin);
  const size_t gh = static_cast<size_t>(hb) + 1;  // grid entries per column
  for (int bx = 0; bx < wb - 1; ++bx) {
    const float* e0 = energy + static_cast<size_t>(bx) * hb;
    const float* e1 = e0 + hb;
    float* n = N + (bx + 1) * gh + 1;
    for (int by = 0; by < hb - 1; ++by) {
      const float sum = e0[by] + e0[by + 1] + e1[by] + e1[by + 1];
      n[by] = 1.0f / std::sqrt(sum + eps);
    }
  }
  // The outer frame repeats its nearest inner entry: block -1 acts as block 0, block wb - 1 as
  // block wb - 2 (rows likewise).
  for (int gx = 1; gx < wb; ++gx) {
    float* col = N + gx * gh;
    col[0] = col[1];
    col[hb] = col[hb - 1];
  }
  std::memcpy(N, N + gh, gh * sizeof(float));
  std::memcpy(N + wb * gh, N + (wb - 1) * gh, gh * sizeof(float));
}

}  // namespace

float* hogNormMatrix(const float* H, int nOrients, int hb, int wb, int bin) {
  CV_Assert(H != nullptr && nOrients >= 1 && bin >= 1);
  CV_Assert(hb >= 2 && wb >= 2);
  CV_Assert(static_cast<double>(hb + 1) * (wb + 1) * nOrients < static_cast<double>(INT32_MAX));
  FhogPlanes grid = zeroedPlanes((static_cast<size_t>(hb) + 1) * (wb + 1));
  normsInto(H, nOrients, hb, wb, bin, grid.get(),
            fhogScratch(FhogScratch::kEnergy, static_cast<size_t>(hb) * static_cast<size_t>(wb)));
  return grid.release();
}

void hogChannels(float* H, const float* R, const float* N, int hb, int wb, int nOrients, float clip, int type) {
  CV_Assert(H != nullptr && R != nullptr && N != nullptr);
  CV_Assert(hb >= 1 && wb >= 1 && nOrients >= 1);
  CV_Assert(type == 1 || type == 2);
  const size_t nb = static_cast<size_t>(hb) * wb;
  const size_t gh = static_cast<size_t>(hb) + 1;
  const auto t = [clip](float r, float n) { return std::min(clip, r * n); };
  // Column by column, the inner loops running down a cell column (contiguous in every plane and in
  // the normaliser grid); each value is still summed in the order of its definition.
  for (int cx = 0; cx < wb; ++cx) {
    // Normalisers of the blocks (cx, cy), (cx, cy - 1), (cx - 1, cy), (cx - 1, cy - 1): each
    // holds cell (cx, cy).
    const float* const n0 = N + (cx + 1) * gh + 1;
    const float* const n1 = N + (cx + 1) * gh;
    const float* const n2 = N + cx * gh + 1;
    const float* const n3 = N + cx * gh;
    const size_t col = static_cast<size_t>(cx) * hb;
    if (type == 1) {
      for (int o = 0; o < nOrients; ++o) {
        const float* __restrict r = R + o * nb + col;
        float* __restrict out = H + o * nb + col;
        for (int cy = 0; cy < hb; ++cy) {
          float f = 0.0f;
          f += 0.5f * t(r[cy], n0[cy]);
          f += 0.5f * t(r[cy], n1[cy]);
          f += 0.5f * t(r[cy], n2[cy]);
          f += 0.5f * t(r[cy], n3[cy]);
          out[cy] = f;
        }
      }
    } else {
      const float* const n[4] = {n0, n1, n2, n3};
      for (int j = 0; j < 4; ++j) {
        const float* __restrict nj = n[j];
        float* __restrict out = H + j * nb + col;
        for (int cy = 0; cy < hb; ++cy) out[cy] = 0.0f;
        for (int o = 0; o < nOrients; ++o) {
          const float* __restrict r = R + o * nb + col;
          for (int cy = 0; cy < hb; ++cy) out[cy] += t(r[cy], nj[cy]);
        }
        for (int cy = 0; cy < hb; ++cy) out[cy] *= kTextureWeight;
      }
    }
  }
}

namespace {

// Steps of the channel form into H, every plane written (the last one zeroed); the histograms
// and normalisers in the calling thread's buffers.
void channelsInto(const float* M, const float* O, float* H, int h, int w, int binSize, int nOrients, int softBin,
                  float clip) {
  const int hb = h / binSize;
  const int wb = w / binSize;
  const size_t nb = static_cast<size_t>(hb) * wb;
  const int sensitive = 2 * nOrients;

  float* r1 = fhogScratch(FhogScratch::kSensitive, nb * sensitive);
  std::fill(r1, r1 + nb * sensitive, 0.0f);
  gradHist(M, O, r1, h, w, binSize, sensitive, softBin, true);
  // Contrast-insensitive histograms: opposite orientations together.
  float* r2 = fhogScratch(FhogScratch::kInsensitive, nb * nOrients);
  for (int o = 0; o < nOrients; ++o)
    for (size_t i = 0; i < nb; ++i) r2[o * nb + i] = r1[o * nb + i] + r1[(o + nOrients) * nb + i];
  float* norms = fhogScratch(FhogScratch::kNorms, (static_cast<size_t>(hb) + 1) * (wb + 1));
  normsInto(r2, nOrients, hb, wb, binSize, norms, fhogScratch(FhogScratch::kEnergy, nb));
  hogChannels(H, r1, norms, hb, wb, sensitive, clip, 1);
  hogChannels(H + sensitive * nb, r2, norms, hb, wb, nOrients, clip, 1);
  hogChannels(H + 3 * nOrients * nb, r1, norms, hb, wb, sensitive, clip, 2);
  float* const last = H + (3 * nOrients + 4) * nb;
  std::fill(last, last + nb, 0.0f);
}

}  // namespace

void fhog(const float* M, const float* O, float* H, int h, int w, int binSize, int nOrients, int softBin, float clip) {
  CV_Assert(M != nullptr && O != nullptr && H != nullptr);
  checkGrid(h, w, binSize, nOrients);
  channelsInto(M, O, H, h, w, binSize, nOrients, softBin, clip);
}

float* fhog(const float* M, const float* O, int h, int w, int* hb, int* wb, int* d, int binSize, int nOrients,
            float clip, bool crop) {
  CV_Assert(M != nullptr && O != nullptr && hb != nullptr && wb != nullptr && d != nullptr);
  checkGrid(h, w, binSize, nOrients);
  int rows = h / binSize;
  int cols = w / binSize;
  const int depth = 3 * nOrients + 5;
  FhogPlanes planes = zeroedPlanes(static_cast<size_t>(rows) * cols * depth);
  fhog(M, O, planes.get(), h, w, binSize, nOrients, -1, clip);
  if (crop) crop_H(planes.get(), &rows, &cols, depth, h % binSize < binSize / 2, w % binSize < binSize / 2);
  *hb = rows;
  *wb = cols;
  *d = depth;
  return planes.release();
}

float* fhog(const float* I, int h, int w, int d, int* hb, int* wb, int* nChannels, int binSize, int nOrients,
            float clip, bool crop) {
  CV_Assert(I != nullptr && d >= 1);
  checkGrid(h, w, binSize, nOrients);
  const size_t n = static_cast<size_t>(h) * w;
  float* M = fhogScratch(FhogScratch::kMagnitude, n);
  float* O = fhogScratch(FhogScratch::kOrientation, n);
  gradMag(I, M, O, h, w, d, true);
  return fhog(M, O, h, w, hb, wb, nChannels, binSize, nOrients, clip, crop);
}

const float* fhogThreadPlanes(const float* I, int h, int w, int d, int* hb, int* wb, int* nChannels, int binSize,
                              int nOrients, float clip, bool crop) {
  CV_Assert(I != nullptr && d >= 1 && hb != nullptr && wb != nullptr && nChannels != nullptr);
  checkGrid(h, w, binSize, nOrients);
  const size_t n = static_cast<size_t>(h) * w;
  float* M = fhogScratch(FhogScratch::kMagnitude, n);
  float* O = fhogScratch(FhogScratch::kOrientation, n);
  gradMag(I, M, O, h, w, d, true);
  int rows = h / binSize;
  int cols = w / binSize;
  const int depth = 3 * nOrients + 5;
  float* planes = fhogScratch(FhogScratch::kPlanes, static_cast<size_t>(rows) * cols * depth);
  channelsInto(M, O, planes, h, w, binSize, nOrients, -1, clip);
  if (crop) crop_H(planes, &rows, &cols, depth, h % binSize < binSize / 2, w % binSize < binSize / 2);
  *hb = rows;
  *wb = cols;
  *nChannels = depth;
  return planes;
}

void crop_H(float* H, int* hb, int* wb, int depth, bool dropLastRow, bool dropLastCol) {
  CV_Assert(H != nullptr && hb != nullptr && wb != nullptr && depth >= 0);
  const int rows = *hb;
  const int cols = *wb;
  const int keptRows = std::max(0, rows - 1 - (dropLastRow ? 1 : 0));
  const int keptCols = std::max(0, cols - 1 - (dropLastCol ? 1 : 0));
  // Every kept value moves to a lower index, so one forward pass does it in place.
  size_t k = 0;
  for (int c = 0; c < depth; ++c)
    for (int x = 1; x <= keptCols; ++x)
      for (int y = 1; y <= keptRows; ++y) H[k++] = H[(static_cast<size_t>(c) * cols + x) * rows + y];
  *hb = keptRows;
  *wb = keptCols;
}

void change_format(float* dst, const float* src, int rows, int cols, int channels) {
  CV_Assert(dst != nullptr && src != nullptr && rows >= 0 && cols >= 0 && channels >= 0);
  const size_t plane = static_cast<size_t>(rows) * cols;
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < cols; ++x) {
      const float* s = src + (static_cast<size_t>(y) * cols + x) * channels;
      float* t = dst + static_cast<size_t>(x) * rows + y;
      for (int k = 0; k < channels; ++k) t[k * plane] = s[k];
    }
}

cv::Mat fhog(const cv::Mat& image, int binSize, int nOrients, float clip, bool crop) {
  CV_Assert(image.type() == CV_8UC1);
  const int h = image.rows;
  const int w = image.cols;
  checkGrid(h, w, binSize, nOrients);
  // Column-major plane of v / 255 (the division in double, once per value).
  static const std::array<float, 256> scaled = [] {
    std::array<float, 256> t{};
    for (int v = 0; v < 256; ++v) t[static_cast<size_t>(v)] = static_cast<float>(v / 255.0);
    return t;
  }();
  float* plane = fhogScratch(FhogScratch::kImage, static_cast<size_t>(h) * w);
  for (int y = 0; y < h; ++y) {
    const uchar* row = image.ptr<uchar>(y);
    float* col = plane + y;
    for (int x = 0; x < w; ++x) col[static_cast<size_t>(x) * h] = scaled[row[x]];
  }
  int hb = 0, wb = 0, d = 0;
  const float* planes = fhogThreadPlanes(plane, h, w, 1, &hb, &wb, &d, binSize, nOrients, clip, crop);
  CV_Assert(d <= CV_CN_MAX);
  cv::Mat out(hb, wb, CV_MAKETYPE(CV_32F, d));
  if (out.total() > 0) change_format(out.ptr<float>(), planes, d, wb, hb);
  return out;
}
