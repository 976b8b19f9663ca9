#include "FDSSTTracker/ffttools.hpp"

namespace FFTTools {

namespace {

void checkComplex(const cv::Mat& m) { CV_Assert(m.type() == CV_32FC2); }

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
  checkComplex(a);
  checkComplex(b);
  CV_Assert(a.size() == b.size());
  cv::Mat out(a.size(), CV_32FC2);
  const float sign = conj ? -1.0f : 1.0f;
  for (int r = 0; r < a.rows; ++r) {
    const cv::Vec2f* pa = a.ptr<cv::Vec2f>(r);
    const cv::Vec2f* pb = b.ptr<cv::Vec2f>(r);
    cv::Vec2f* po = out.ptr<cv::Vec2f>(r);
    for (int c = 0; c < a.cols; ++c) {
      const float ar = pa[c][0], ai = pa[c][1];
      const float br = pb[c][0], bi = sign * pb[c][1];
      po[c] = cv::Vec2f(ar * br - ai * bi, ar * bi + ai * br);
    }
  }
  return out;
}

cv::Mat complexDivisionReal(cv::Mat a, cv::Mat b) {
  checkComplex(a);
  CV_Assert(b.type() == CV_32FC1 && a.size() == b.size());
  cv::Mat out(a.size(), CV_32FC2);
  for (int r = 0; r < a.rows; ++r) {
    const cv::Vec2f* pa = a.ptr<cv::Vec2f>(r);
    const float* pb = b.ptr<float>(r);
    cv::Vec2f* po = out.ptr<cv::Vec2f>(r);
    for (int c = 0; c < a.cols; ++c) {
      const float inv = 1.0f / pb[c];
      po[c] = cv::Vec2f(pa[c][0] * inv, pa[c][1] * inv);
    }
  }
  return out;
}

cv::Mat complexDivision(cv::Mat a, cv::Mat b) {
  checkComplex(a);
  checkComplex(b);
  CV_Assert(a.size() == b.size());
  cv::Mat out(a.size(), CV_32FC2);
  for (int r = 0; r < a.rows; ++r) {
    const cv::Vec2f* pa = a.ptr<cv::Vec2f>(r);
    const cv::Vec2f* pb = b.ptr<cv::Vec2f>(r);
    cv::Vec2f* po = out.ptr<cv::Vec2f>(r);
    for (int c = 0; c < a.cols; ++c) {
      const float ar = pa[c][0], ai = pa[c][1];
      const float br = pb[c][0], bi = pb[c][1];
      const float d = 1.0f / (br * br + bi * bi);
      po[c] = cv::Vec2f((ar * br + ai * bi) * d, (ai * br - ar * bi) * d);
    }
  }
  return out;
}

void rearrange(cv::Mat& img) {
  const int cx = img.cols / 2;
  const int cy = img.rows / 2;
  if (cx == 0 || cy == 0) return;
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
