// Spectra of real planes two at a time. The DFT Z of a + i b holds the DFTs of both real planes a
// and b, which conjugate symmetry takes apart: A[k] = (Z[k] + conj(Z[-k])) / 2 and
// B[k] = (Z[k] - conj(Z[-k])) / 2i. One complex transform then does the work of two, and neither
// plane is padded with a zero imaginary part. A complex matrix is CV_32FC2 (real, imaginary).
// Stateless; failed checks throw cv::Exception.
#pragma once

#include <opencv2/core.hpp>

namespace PairDft {

// Row k of a and of b from row k of Z and the row holding its mirror frequencies (row (rows - k) mod
// rows of a 2-D spectrum, the row itself for a row-wise one); n entries each. b may be null. The
// outputs may not overlap the inputs.
void splitRow(const cv::Vec2f* z, const cv::Vec2f* mirror, int n, cv::Vec2f* a, cv::Vec2f* b);

// packed = a + i b for two real (CV_32F) matrices of one size; b empty means zeros.
void pack(const cv::Mat& a, const cv::Mat& b, cv::Mat& packed);

// The full complex spectra of a and b from z = the DFT of a + i b: of the whole matrix, or with
// byRows of every row separately. Either output may be null; outputs are (re)allocated to z's size.
void split(const cv::Mat& z, cv::Mat* a, cv::Mat* b, bool byRows);

// The forward DFTs of the real matrices a and b (CV_32F, one size) with one complex transform;
// work is scratch kept by the caller between calls.
void spectra(const cv::Mat& a, const cv::Mat& b, cv::Mat& work, cv::Mat* fa, cv::Mat* fb, bool byRows = false);

}  // namespace PairDft
