/*
 * Wraps cv::dft and adds per-element complex arithmetic on its spectra. Input is first brought to
 * two-channel float, so a transform's result can go straight into the multiply and divide
 * functions, which share one loop and differ in the lambda they pass to it. These return new
 * matrices, while the quadrant swap writes into its argument.
 */
#include "FDSSTTracker/ffttools.hpp"

namespace FFTTools {

namespace {

void checkComplex(const cv::Mat& m) { CV_Assert(m.type() == CV_32FC2); }

// out(r, c) = op(a(r, c), b(r, c)) for complex a and b of a's size with elements B.
template <class B, class Op>
cv::Mat elementwise(const cv::Mat& a, const cv::Mat& b, Op op) {
  // Checks a alone: b is read through B pointers, so each caller tests b's type before coming
  // here.
  checkComplex(a);
  CV_Assert(a.size() == b.size());
  cv::Mat out(a.size(), CV_32FC2);
  for (int r = 0; r < a.rows; ++r) {
    const cv::Vec2f* pa = a.ptr<cv::Vec2f>(r);
    const B* pb = b.ptr<B>(r);
    cv::Vec2f* po = out.ptr<cv::Vec2f>(r);
    for (int c = 0; c < a.cols; ++c) po[c] = op(pa[c], pb[c]);
  }
  return out;
}

}  // namespace

cv::Mat fftd(cv::Mat img, bool backwards, bool byRow) {
  CV_Assert(!img.empty() && (img.channels() == 1 || img.channels() == 2));
  cv::Mat src;
  if (img.channels() == 1) {
    cv::Mat planes[2];
    img.convertTo(planes[0], CV_32F);
    planes[1] = cv::Mat::zeros(img.size(), CV_32F);
    cv::merge(planes, 2, src);
  } else if (img.depth() != CV_32F) {
    img.convertTo(src, CV_32F);
  } else {
    src = img;
  }
  // The result goes to a new matrix: the caller's data stays as it was.
  cv::Mat out;
  if (byRow)
    cv::dft(src, out, cv::DFT_ROWS | cv::DFT_COMPLEX_OUTPUT);
  else if (backwards)
    cv::dft(src, out, cv::DFT_INVERSE | cv::DFT_SCALE);
  else
    cv::dft(src, out, 0);
  return out;
}

cv::Mat real(cv::Mat img) {
  CV_Assert(!img.empty());
  cv::Mat out;
  cv::extractChannel(img, out, 0);
  return out;
}

cv::Mat complexMultiplication(cv::Mat a, cv::Mat b, bool conj) {
  checkComplex(b);
  const float sign = conj ? -1.0f : 1.0f;
  return elementwise<cv::Vec2f>(a, b, [sign](const cv::Vec2f& x, const cv::Vec2f& y) {
    const float ar = x[0], ai = x[1];
    // Flipping the sign of b's imaginary part conjugates it: (1 + 2i)(1 + i) = -1 + 3i, but (1 +
    // 2i)(1 - i) = 3 + i.
    const float br = y[0], bi = sign * y[1];
    return cv::Vec2f(ar * br - ai * bi, ar * bi + ai * br);
  });
}

cv::Mat complexDivisionReal(cv::Mat a, cv::Mat b) {
  CV_Assert(b.type() == CV_32FC1);
  return elementwise<float>(a, b, [](const cv::Vec2f& x, float y) {
    const float inv = 1.0f / y;
    return cv::Vec2f(x[0] * inv, x[1] * inv);
  });
}

cv::Mat complexDivision(cv::Mat a, cv::Mat b) {
  checkComplex(b);
  return elementwise<cv::Vec2f>(a, b, [](const cv::Vec2f& x, const cv::Vec2f& y) {
    const float ar = x[0], ai = x[1];
    const float br = y[0], bi = y[1];
    // Multiplies by conj(y) / |y|^2. For (1 + 2i) / (1 + i), d = 0.5, giving 1.5 + 0.5i.
    const float d = 1.0f / (br * br + bi * bi);
    return cv::Vec2f((ar * br + ai * bi) * d, (ai * br - ar * bi) * d);
  });
}

void rearrange(cv::Mat& img) {
  const int cx = img.cols / 2;
  const int cy = img.rows / 2;
  if (cx == 0 || cy == 0) return;
  // The four headers share img's pixels, so copying into them changes img itself; tmp holds the
  // quadrant that would otherwise be overwritten.
  cv::Mat q0(img, cv::Rect(0, 0, cx, cy));
  cv::Mat q1(img, cv::Rect(cx, 0, cx, cy));
  cv::Mat q2(img, cv::Rect(0, cy, cx, cy));
  cv::Mat q3(img, cv::Rect(cx, cy, cx, cy));
  cv::Mat tmp;
  q0.copyTo(tmp);
  q3.copyTo(q0);
  tmp.copyTo(q3);
  q1.copyTo(tmp);
  q2.copyTo(q1);
  tmp.copyTo(q2);
}

}  // namespace FFTTools
