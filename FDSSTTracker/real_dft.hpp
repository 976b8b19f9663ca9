// Forward 2-D DFTs of real planes of one size, several at once, as two matrix products with the
// DFT matrices: the rows' half spectra (conjugate symmetry gives the rest), then the columns. The
// cell grids are small and their sides often prime or with a large prime factor, where an FFT
// gains little over a matrix product and a blocked product runs several times faster.
// One object per user and thread: it keeps its twiddles and buffers from call to call.
#pragma once

#include <cstddef>
#include <vector>

#include <opencv2/core.hpp>

class RealDft2 {
 public:
  // Makes the twiddles for planes of rows x cols (kept when the size is the one planned already).
  void plan(int rows, int cols);
  int rows() const { return rows_; }
  int cols() const { return cols_; }

  // Full complex spectra (CV_32FC2, rows x cols) of count planes of the planned size. The value of
  // plane p at row r, column c is base[p * plane_stride + (r * cols + c) * cell_stride], so planes
  // may be interleaved (cell_stride = count) or one after another (plane_stride = rows x cols).
  // spectra is resized to count; its matrices are reused when they have the right size and type.
  void forward(const float* base, int count, size_t plane_stride, size_t cell_stride, std::vector<cv::Mat>& spectra);

 private:
  int rows_ = 0, cols_ = 0, half_ = 0;  // half_: cols / 2 + 1 frequencies of a real row
  int split_ = 1;                       // 2: even rows, one radix-2 step over the columns
  std::vector<float> row_twiddles_;     // cols x 2 half_: cos | -sin
  // 2 m x 2 m, m = rows / split_: [[re, -im], [im, re]] of the m-point column DFT.
  std::vector<float> col_twiddles_;
  std::vector<float> butterflies_;  // cos, sin of -2 pi k / rows for k < m (radix-2 step)
  std::vector<float> planes_, rows_out_, columns_in_, columns_out_;
};

// Forward DFTs of every row of a real matrix, as one matrix product with the DFT matrix of the row
// length (the half spectrum; conjugate symmetry gives the rest). For the scale filters' short rows
// (9 or 33 scales) over many feature values. One object per user and thread, as RealDft2.
class RealRowDft {
 public:
  // Makes the twiddles for rows of n values (kept when n is the one planned already).
  void plan(int n);
  int length() const { return n_; }

  // out (CV_32FC2, in's size) = the DFT of every row of in (CV_32F, rows of the planned length).
  void forward(const cv::Mat& in, cv::Mat& out);

 private:
  int n_ = 0, half_ = 0;
  std::vector<float> twiddles_;  // n x 2 half_: cos | -sin
  std::vector<float> half_spectra_;
};
