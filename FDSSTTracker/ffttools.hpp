// Spectrum helpers of the fDSST tracker. A complex matrix is a two-channel float matrix (real plane,
// imaginary plane). Matrix arguments are taken by value (OpenCV headers; the data is shared, never
// written). Failed checks throw cv::Exception.
#pragma once

#include <opencv2/core.hpp>

namespace FFTTools {

// The DFT of img as a complex matrix. A one-channel matrix is first made complex with a zero
// imaginary plane. byRow: the forward DFT of every row separately (backwards is then ignored);
// otherwise the forward DFT of the whole matrix, or with backwards the inverse scaled by
// 1 / (number of elements).
cv::Mat fftd(cv::Mat img, bool backwards = false, bool byRow = false);

// The first (real) plane.
cv::Mat real(cv::Mat img);

// Element-wise a x b, or a x conj(b) with conj set.
cv::Mat complexMultiplication(cv::Mat a, cv::Mat b, bool conj = false);

// Both planes of complex a times 1 / b, for real b of a's size.
cv::Mat complexDivisionReal(cv::Mat a, cv::Mat b);

// Element-wise a / b of two complex matrices.
cv::Mat complexDivision(cv::Mat a, cv::Mat b);

// Swaps the quadrants in place (cx = cols / 2, cy = rows / 2): (0, 0) with (cx, cy) and (cx, 0)
// with (0, cy), moving the zero shift to the centre.
void rearrange(cv::Mat& img);

}  // namespace FFTTools
