/*
 * Puts two real planes through one complex cv::dft and takes their spectra apart afterwards.
 * spectra runs the whole path: pack interleaves the planes in work, the transform overwrites work,
 * and split hands splitRow each row with its mirror row. Both planes must have one size.
 */
#include "FDSSTTracker/pair_dft.hpp"

namespace PairDft {

void splitRow(const cv::Vec2f* z, const cv::Vec2f* mirror, int n, cv::Vec2f* a, cv::Vec2f* b) {
  for (int c = 0; c < n; ++c) {
    const cv::Vec2f zc = z[c];
    // Frequency 0 is its own mirror, and n - 0 would read past the row. With n = 5, entry 1 pairs
    // with entry 4.
    const cv::Vec2f zm = mirror[c == 0 ? 0 : n - c];
    a[c] = cv::Vec2f(0.5f * (zc[0] + zm[0]), 0.5f * (zc[1] - zm[1]));
    if (b != nullptr) b[c] = cv::Vec2f(0.5f * (zc[1] + zm[1]), 0.5f * (zm[0] - zc[0]));
  }
}

void pack(const cv::Mat& a, const cv::Mat& b, cv::Mat& packed) {
  CV_Assert(a.type() == CV_32F && (b.empty() || (b.type() == CV_32F && b.size() == a.size())));
  packed.create(a.size(), CV_32FC2);
  for (int r = 0; r < a.rows; ++r) {
    const float* pa = a.ptr<float>(r);
    const float* pb = b.empty() ? nullptr : b.ptr<float>(r);
    float* out = packed.ptr<float>(r);
    for (int c = 0; c < a.cols; ++c) {
      out[2 * c] = pa[c];
      out[2 * c + 1] = pb != nullptr ? pb[c] : 0.0f;
    }
  }
}

void split(const cv::Mat& z, cv::Mat* a, cv::Mat* b, bool byRows) {
  CV_Assert(z.type() == CV_32FC2 && !z.empty());
  // An output sharing z's buffer would overwrite rows still needed as mirrors.
  CV_Assert(a == nullptr || a->data != z.data);
  CV_Assert(b == nullptr || b->data != z.data);
  if (a != nullptr) a->create(z.size(), CV_32FC2);
  if (b != nullptr) b->create(z.size(), CV_32FC2);
  // splitRow always writes a, so a null a gets one throwaway row.
  cv::Mat ignored;
  if (a == nullptr) ignored.create(1, z.cols, CV_32FC2);
  for (int r = 0; r < z.rows; ++r) {
    const int m = byRows || r == 0 ? r : z.rows - r;
    cv::Vec2f* out = a != nullptr ? a->ptr<cv::Vec2f>(r) : ignored.ptr<cv::Vec2f>();
    splitRow(z.ptr<cv::Vec2f>(r), z.ptr<cv::Vec2f>(m), z.cols, out, b != nullptr ? b->ptr<cv::Vec2f>(r) : nullptr);
  }
}

void spectra(const cv::Mat& a, const cv::Mat& b, cv::Mat& work, cv::Mat* fa, cv::Mat* fb, bool byRows) {
  pack(a, b, work);
  cv::dft(work, work, byRows ? cv::DFT_ROWS : 0);
  split(work, fa, fb, byRows);
}

}  // namespace PairDft
