/*
 * Computes forward DFTs of real data as Eigen matrix products with precomputed cosine and sine
 * tables. plan builds the tables for one size and must come before forward, which then works for
 * any number of calls at that size. The 2-D transform handles a batch of planes, rows first and
 * columns second, keeping real and imaginary parts in separate blocks until the end; the row
 * transform stops after the first stage. Both compute only the frequencies up to half the row
 * length and mirror the rest. forward writes to member buffers, so one object cannot serve two
 * calls at once.
 */
#include "FDSSTTracker/real_dft.hpp"

#include <cmath>

#include <Eigen/Core>

namespace {

using Matrix = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using Map = Eigen::Map<Matrix>;
using ConstMap = Eigen::Map<const Matrix>;

// exp(-2 pi i k n / size) with the product reduced first, so the angle is exact in double.
double twiddleAngle(long k, long n, long size) { return -2.0 * CV_PI * static_cast<double>((k * n) % size) / size; }

}  // namespace

void RealDft2::plan(int rows, int cols) {
  CV_Assert(rows >= 1 && cols >= 1);
  // The tables depend on the size alone, so repeating a size costs nothing.
  if (rows == rows_ && cols == cols_) return;
  rows_ = rows;
  cols_ = cols;
  half_ = cols / 2 + 1;
  // Row n holds the cosines for frequencies 0 .. half_ - 1, then the sines, so one product yields
  // real and imaginary parts. For cols = 5, half_ is 3 and the table is 5 x 6.
  row_twiddles_.assign(static_cast<size_t>(cols) * 2 * half_, 0.0f);
  for (int n = 0; n < cols; ++n)
    for (int k = 0; k < half_; ++k) {
      const double a = twiddleAngle(k, n, cols);
      row_twiddles_[static_cast<size_t>(n) * 2 * half_ + k] = static_cast<float>(std::cos(a));
      row_twiddles_[static_cast<size_t>(n) * 2 * half_ + half_ + k] = static_cast<float>(std::sin(a));
    }
  // An even column length takes one radix-2 step: two half-length products, then butterflies.
  split_ = rows % 2 == 0 ? 2 : 1;
  const int m = rows / split_;
  const size_t side = 2 * static_cast<size_t>(m);
  // The complex m x m DFT as a real block matrix [re, -im; im, re], to multiply real parts stacked
  // on imaginary parts. For rows = 6, m is 3 and the matrix is 6 x 6 instead of 12 x 12.
  col_twiddles_.assign(side * side, 0.0f);
  for (int k = 0; k < m; ++k)
    for (int r = 0; r < m; ++r) {
      const double a = twiddleAngle(k, r, m);
      const float re = static_cast<float>(std::cos(a));
      const float im = static_cast<float>(std::sin(a));
      col_twiddles_[k * side + r] = re;
      col_twiddles_[k * side + m + r] = -im;
      col_twiddles_[(m + k) * side + r] = im;
      col_twiddles_[(m + k) * side + m + r] = re;
    }
  // Stays zero for an odd column length, where forward takes the path that never reads it.
  butterflies_.assign(2 * static_cast<size_t>(m), 0.0f);
  for (int k = 0; k < m && split_ == 2; ++k) {
    const double a = twiddleAngle(k, 1, rows);
    butterflies_[2 * k] = static_cast<float>(std::cos(a));
    butterflies_[2 * k + 1] = static_cast<float>(std::sin(a));
  }
}

// Sample e of plane p, counted row by row, is base[p * plane_stride + e * cell_stride], with
// strides in floats. A plane_stride of 1 and a cell_stride of 3 read three interleaved planes.
void RealDft2::forward(const float* base, int count, size_t plane_stride, size_t cell_stride,
                       std::vector<cv::Mat>& spectra) {
  CV_Assert(rows_ > 0 && count >= 1 && base != nullptr);
  const int R = rows_, C = cols_, H = half_;
  const size_t cells = static_cast<size_t>(R) * C;

  // Gathered without gaps, the rows of all planes form one matrix, so a single product transforms
  // them together.
  planes_.resize(static_cast<size_t>(count) * cells);
  for (int p = 0; p < count; ++p) {
    const float* src = base + p * plane_stride;
    float* dst = planes_.data() + p * cells;
    for (size_t e = 0; e < cells; ++e) dst[e] = src[e * cell_stride];
  }

  // Every row of every plane: its frequencies 0 .. H - 1, real parts then imaginary parts.
  rows_out_.resize(static_cast<size_t>(count) * R * 2 * H);
  // noalias writes straight into the destination, which is valid because the factors live in other
  // buffers.
  Map(rows_out_.data(), count * R, 2 * H).noalias() =
      ConstMap(planes_.data(), count * R, C) * ConstMap(row_twiddles_.data(), C, 2 * H);

  // Columns side by side, plane after plane: real parts in the top rows, imaginary below. With the
  // radix-2 step the even rows fill the left half and the odd rows the right half.
  const int split = split_;
  const int M = R / split;
  const size_t width = static_cast<size_t>(count) * H;
  const size_t in_width = split * width;
  columns_in_.resize(2 * M * in_width);
  for (int p = 0; p < count; ++p)
    for (int r = 0; r < R; ++r) {
      const float* in = rows_out_.data() + (static_cast<size_t>(p) * R + r) * 2 * H;
      // For R = 6, row 5 goes to row 2 of the right half, and row 4 to row 2 of the left half.
      float* re = columns_in_.data() + (r / split) * in_width + (r % split) * width + static_cast<size_t>(p) * H;
      float* im = re + M * in_width;
      for (int k = 0; k < H; ++k) {
        re[k] = in[k];
        im[k] = in[H + k];
      }
    }
  columns_out_.resize(2 * M * in_width);
  Map(columns_out_.data(), 2 * M, in_width).noalias() =
      ConstMap(col_twiddles_.data(), 2 * M, 2 * M) * ConstMap(columns_in_.data(), 2 * M, in_width);

  spectra.resize(count);
  for (int p = 0; p < count; ++p) {
    cv::Mat& s = spectra[p];
    // create keeps a matrix that already fits, so headers sharing its data see the new values.
    s.create(R, C, CV_32FC2);
    for (int k = 0; k < M; ++k) {
      const float* er = columns_out_.data() + k * in_width + static_cast<size_t>(p) * H;
      const float* ei = er + M * in_width;
      cv::Vec2f* out = s.ptr<cv::Vec2f>(k);
      if (split == 1) {
        // Without the radix-2 step the product already is the column DFT.
        for (int j = 0; j < H; ++j) out[j] = cv::Vec2f(er[j], ei[j]);
        continue;
      }
      // Z[k] = E[k] + w^k O[k], Z[k + M] = E[k] - w^k O[k], w = exp(-2 pi i / R).
      const float* orr = er + width;
      const float* oi = ei + width;
      const float c = butterflies_[2 * k], sn = butterflies_[2 * k + 1];
      cv::Vec2f* low = out;
      cv::Vec2f* high = s.ptr<cv::Vec2f>(k + M);
      for (int j = 0; j < H; ++j) {
        const float tr = c * orr[j] - sn * oi[j];
        const float ti = c * oi[j] + sn * orr[j];
        low[j] = cv::Vec2f(er[j] + tr, ei[j] + ti);
        high[j] = cv::Vec2f(er[j] - tr, ei[j] - ti);
      }
    }
    // The other half by conjugate symmetry: X(r, c) = conj(X(-r, -c)), and C - c < H.
    for (int r = 0; r < R; ++r) {
      // Reads columns below H of another row, so every row must have them before this loop starts.
      // For C = 5, H is 3 and columns 3 and 4 come from columns 2 and 1 of row R - r.
      const cv::Vec2f* mirror = s.ptr<cv::Vec2f>(r == 0 ? 0 : R - r);
      cv::Vec2f* out = s.ptr<cv::Vec2f>(r);
      for (int c = H; c < C; ++c) out[c] = cv::Vec2f(mirror[C - c][0], -mirror[C - c][1]);
    }
  }
}

void RealRowDft::plan(int n) {
  CV_Assert(n >= 1);
  if (n == n_) return;
  n_ = n;
  half_ = n / 2 + 1;
  twiddles_.assign(static_cast<size_t>(n) * 2 * half_, 0.0f);
  for (int j = 0; j < n; ++j)
    for (int k = 0; k < half_; ++k) {
      const double a = twiddleAngle(k, j, n);
      twiddles_[static_cast<size_t>(j) * 2 * half_ + k] = static_cast<float>(std::cos(a));
      twiddles_[static_cast<size_t>(j) * 2 * half_ + half_ + k] = static_cast<float>(std::sin(a));
    }
}

void RealRowDft::forward(const cv::Mat& in, cv::Mat& out) {
  // The input is mapped as one dense block, so gaps between rows would shift the samples.
  CV_Assert(n_ > 0 && in.type() == CV_32F && in.cols == n_ && in.isContinuous() && in.rows >= 1);
  CV_Assert(out.data != in.data || out.empty());
  const int rows = in.rows, n = n_, H = half_;
  half_spectra_.resize(static_cast<size_t>(rows) * 2 * H);
  Map(half_spectra_.data(), rows, 2 * H).noalias() =
      ConstMap(in.ptr<float>(), rows, n) * ConstMap(twiddles_.data(), n, 2 * H);
  out.create(in.size(), CV_32FC2);
  for (int r = 0; r < rows; ++r) {
    const float* re = half_spectra_.data() + static_cast<size_t>(r) * 2 * H;
    const float* im = re + H;
    cv::Vec2f* o = out.ptr<cv::Vec2f>(r);
    for (int k = 0; k < H; ++k) o[k] = cv::Vec2f(re[k], im[k]);
    // For n = 6, H is 4: entries 4 and 5 are the conjugates of 2 and 1, while 0 and 3 are their
    // own mirrors and were computed directly.
    for (int k = H; k < n; ++k) o[k] = cv::Vec2f(re[n - k], -im[n - k]);
  }
}
