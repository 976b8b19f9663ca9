/*
 * Cuts rectangular patches out of an image for the tracker. One cutter keeps the requested size by
 * padding past the edges; the other clamps its end columns and rows through cutOutsize and returns
 * a smaller view.
 */
#include "FDSSTTracker/recttools.hpp"

#include <cmath>

#include <opencv2/imgproc.hpp>

namespace RectTools {

cv::Mat subwindow(const cv::Mat& in, const cv::Rect& window, int borderType) {
  cv::Rect cut = window;
  limit(cut, in.cols, in.rows);
  if (cut.width <= 0 || cut.height <= 0) CV_Error(cv::Error::StsBadArg, "subwindow: window does not overlap the image");
  // Holds left, top, right, bottom in x, y, width, height. Window (95, 97, 10, 10) on a 100 x 100
  // image gives (0, 0, 5, 7).
  const cv::Rect border = getBorder(window, cut);
  cv::Mat view = in(cut);
  if (border.x == 0 && border.y == 0 && border.width == 0 && border.height == 0) return view;
  cv::Mat out;
  cv::copyMakeBorder(view, out, border.y, border.height, border.x, border.width, borderType, cv::Scalar::all(0));
  return out;
}

void cutOutsize(float& num, int limit) {
  // Written so that NaN fails the first test and ends at 0.
  if (!(num >= 0.0f))
    num = 0.0f;
  else if (num > static_cast<float>(limit - 1))
    num = static_cast<float>(limit - 1);
}

cv::Mat extractImage(const cv::Mat& in, float cx, float cy, float w, float h) {
  float left = std::floor(cx) - std::floor(w / 2);
  float right = std::floor(cx + w - 1) - std::floor(w / 2);
  float top = std::floor(cy) - std::floor(h / 2);
  float bottom = std::floor(cy + h - 1) - std::floor(h / 2);
  // Clamping comes before the int casts, which are undefined for NaN or huge floats.
  cutOutsize(left, in.cols);
  cutOutsize(right, in.cols);
  cutOutsize(top, in.rows);
  cutOutsize(bottom, in.rows);
  return in(cv::Rect(static_cast<int>(left), static_cast<int>(top), static_cast<int>(right - left),
                     static_cast<int>(bottom - top)));
}

}  // namespace RectTools
