// fDSST tracker of libscaletrack. For now: the free matrix helpers its scale filter uses.
// Failed checks throw cv::Exception.
#pragma once

#include <cmath>

#include <opencv2/core.hpp>

// Moves the content of src by delta (whole pixels through the border, fractions by bilinear
// filtering) into dst, a view of src's size. Needs |delta.x| < src.cols and |delta.y| < src.rows.
// With cv::BORDER_WRAP and a whole negative delta.x each row rotates left by -delta.x places.
void shift(const cv::Mat& src, cv::Mat& dst, cv::Point_<float> delta, int fill = cv::BORDER_CONSTANT,
           cv::Scalar value = cv::Scalar::all(0));

// A 1 x n row holding begin, begin + 1, .., end; n must be end - begin + 1.
template <typename T>
cv::Mat rangeToColVector(int begin, int end, int n) {
  CV_Assert(n >= 0 && n == end - begin + 1);
  cv::Mat_<T> out(1, n);
  for (int i = 0; i < n; ++i) out(0, i) = static_cast<T>(begin + i);
  return out;
}

// base raised to each exponent, in the exponents' precision (single for float).
template <typename BASE_T, typename EXP_T>
cv::Mat pow(BASE_T base, const cv::Mat& exponents) {
  CV_Assert(exponents.type() == cv::traits::Type<EXP_T>::value);
  cv::Mat_<EXP_T> out(exponents.size());
  for (int r = 0; r < exponents.rows; ++r) {
    const EXP_T* e = exponents.ptr<EXP_T>(r);
    for (int c = 0; c < exponents.cols; ++c) out(r, c) = std::pow(static_cast<EXP_T>(base), e[c]);
  }
  return out;
}
