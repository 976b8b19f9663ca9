// fHOG features, shared by both tracker libraries (built once, linked into each with hidden
// visibility, so the two copies in one process never bind to each other).
//
// An image becomes a grid of cells of b x b pixels (hb = h / b rows, wb = w / b columns; leftover
// rows and columns count in no histogram), each described by 3 x orientations + 5 values; for 9
// orientations: 18 contrast-sensitive and 9 contrast-insensitive orientation histograms, each
// normalised against the four 2 x 2 cell blocks around the cell and clipped, 4 texture values and
// one zero.
//
// Planes are float arrays in column-major order: the value at row y, column x of an h-row plane is at
// x * h + y, and several planes (channels, orientations) follow one another. Histogram and feature
// planes have hb x wb cells, cell (cx, cy) at cx * hb + cy.
//
// Checks that fail (wrong image type, images under 2 x 2 pixels, grids under 2 x 2 cells, impossible
// sizes, no memory) throw cv::Exception. Every function is thread-safe; the only shared state is the
// arc-cosine table, built once on first use.
#pragma once

#include <cstddef>
#include <memory>

#include <opencv2/core.hpp>

// ---- Blocks -----------------------------------------------------------------------------------

// A block of size bytes aligned to alignment (a power of two), or null when out of memory. It is cut
// from a larger malloc'd block whose start is kept just before the aligned address; free it with
// alFree (null is ignored).
void* alMalloc(size_t size, int alignment);
void alFree(void* aligned);

// calloc, malloc and free; planar results and normaliser grids come from these.
void* wrCalloc(size_t num, size_t size);
void* wrMalloc(size_t size);
void wrFree(void* block);

struct AlFreeDeleter {
  void operator()(void* p) const noexcept { alFree(p); }
};
struct WrFreeDeleter {
  void operator()(void* p) const noexcept { wrFree(p); }
};
// Owners, for code that may throw between allocation and release.
using AlignedFloats = std::unique_ptr<float[], AlFreeDeleter>;
using FhogPlanes = std::unique_ptr<float[], WrFreeDeleter>;

// count zeroed floats, 16-byte aligned, with room for whole groups of four after the last one.
AlignedFloats alignedFloats(size_t count);

// Buffers of the calling thread, one per use, kept from call to call: a fresh block costs its page
// faults, which were most of a small patch's time, so features of sizes a thread has seen cost no
// allocation. 16-byte aligned, with room for whole groups of four; what the last user left stays
// in them (zeroed when first made). Valid until the same thread asks for the same use again.
enum class FhogScratch {
  kGradColumns,
  kHistRowCells,
  kHistBins,
  kHistBins1,
  kHistMags,
  kHistMags1,
  kSensitive,
  kInsensitive,
  kEnergy,
  kNorms,
  kMagnitude,
  kOrientation,
  kPlanes,
  kImage,
  kCount
};
float* fhogScratch(FhogScratch use, size_t count);

// ---- Arc-cosine table -------------------------------------------------------------------------

// Valid indices of the table, inclusive.
constexpr int kAcosTableFirst = -10010;
constexpr int kAcosTableLast = 10009;

// The arc-cosine table, addressed from kAcosTableFirst to kAcosTableLast: pi below -10000,
// acos(i / 10000) from -10000 to 9999, 0 above, and nothing above pi - 1e-6. Built once per process.
const float* acosTable();

// ---- Gradients and histograms -----------------------------------------------------------------

// Gradient magnitude M and orientation O (both h x w planes) of an image of d planes (h x w each):
// central differences inside, one-sided at the borders, the channel of largest energy per pixel.
// M is sqrt(Gx^2 + Gy^2) and at least 1e-10; O is in [0, 2 pi) with full set, else in [0, pi).
// Needs h >= 2 and w >= 2. Planes may have any alignment.
void gradMag(const float* I, float* M, float* O, int h, int w, int d, bool full);

// Orientation bins of n pixels: O0 receives bin x nb (nb = cells per plane) and M0 the magnitude x
// norm. With interpolate, each pixel is split between its two nearest bins (O0/M0 and O1/M1); without
// it O0 holds the nearest bin and O1 and M1 are 0. Orientations outside the bins' range fall in bin 0.
void gradQuantize(const float* O, const float* M, int* O0, int* O1, float* M0, float* M1, int nb, int n, float norm,
                  int nOrients, bool full, bool interpolate);

// Cell histograms: nOrients planes of (h / bin) x (w / bin) cells, added into H (zero it first).
// Orientations are hard-assigned; magnitudes are spread over the four nearest cell centres, and the
// outer cells are scaled by 8/7 for the neighbours they lack. softBin must be -1.
void gradHist(const float* M, const float* O, float* H, int h, int w, int bin, int nOrients, int softBin, bool full);

// Block normalisers of nOrients histogram planes: a (wb + 1) x (hb + 1) grid (column-major, hb + 1
// entries per column), entry (bx + 1, by + 1) for the block of 2 x 2 cells whose top-left cell is
// (bx, by); the outer frame repeats its nearest inner entry. Needs hb >= 2 and wb >= 2. Free with
// wrFree.
float* hogNormMatrix(const float* H, int nOrients, int hb, int wb, int bin);

// Feature planes from nOrients histogram planes R and their normalisers N. type 1: nOrients planes,
// each the sum of its four block-normalised, clipped values at half weight; type 2: four texture
// planes, 0.2357 x the sum over orientations for each block.
void hogChannels(float* H, const float* R, const float* N, int hb, int wb, int nOrients, float clip, int type);

// ---- fHOG -------------------------------------------------------------------------------------

// Channel form: fills the 3 x nOrients + 5 planes of H (zeroed by the caller, (h / binSize) x
// (w / binSize) cells each) from gradient planes. softBin must be -1.
void fhog(const float* M, const float* O, float* H, int h, int w, int binSize, int nOrients, int softBin, float clip);

// From gradient planes: a new planar result (free with wrFree) of *hb x *wb x *d floats.
float* fhog(const float* M, const float* O, int h, int w, int* hb, int* wb, int* d, int binSize, int nOrients,
            float clip, bool crop);

// Planar form, from d image planes: gradMag, then the above. With crop, the border cells are dropped
// (crop_H) and the cell counts shrink.
float* fhog(const float* I, int h, int w, int d, int* hb, int* wb, int* nChannels, int binSize, int nOrients,
            float clip, bool crop);

// The planar form into the calling thread's buffers (no allocation once the thread has seen the
// size). The planes stay valid until the thread's next call of this or of the matrix form. I may
// lie in fhogScratch(FhogScratch::kImage, ...).
const float* fhogThreadPlanes(const float* I, int h, int w, int d, int* hb, int* wb, int* nChannels, int binSize,
                              int nOrients, float clip, bool crop);

// Drops the first cell row and column of depth planes in place, and the last row or column when
// asked; *hb and *wb shrink accordingly.
void crop_H(float* H, int* hb, int* wb, int depth, bool dropLastRow, bool dropLastCol);

// dst[x * rows + y + k * rows * cols] = src[(y * cols + x) * channels + k]: row-major elements with
// their channels together become column-major planes; called with (channels, cols, rows) it turns
// planes back into interleaved elements.
void change_format(float* dst, const float* src, int rows, int cols, int channels);

// Matrix form: the fHOG of an 8-bit one-channel image (pixel values scaled to [0, 1]) as an
// (h / binSize) x (w / binSize) matrix of 3 x nOrients + 5 float channels, cells in row-major order.
cv::Mat fhog(const cv::Mat& image, int binSize = 4, int nOrients = 9, float clip = 0.2f, bool crop = false);
