#include "FDSSTTracker/fdssttracker.hpp"

#include <math.h>

#include <algorithm>
#include <cfloat>

#include <opencv2/imgproc.hpp>

void shift(const cv::Mat& src, cv::Mat& dst, cv::Point_<float> delta, int fill, cv::Scalar value) {
  // The border may not be wider than the image (a wrap-around border repeats it only once).
  CV_Assert(fabs(delta.x) < src.cols && fabs(delta.y) < src.rows);
  const cv::Point whole(static_cast<int>(std::ceil(delta.x)), static_cast<int>(std::ceil(delta.y)));
  const cv::Point_<float> fraction(std::fabs(delta.x - whole.x), std::fabs(delta.y - whole.y));
  cv::Mat padded;
  cv::copyMakeBorder(src, padded, std::max(whole.y, 0), std::max(-whole.y, 0), std::max(whole.x, 0),
                     std::max(-whole.x, 0), fill, value);
  if (fraction.x > FLT_EPSILON || fraction.y > FLT_EPSILON) {
    if (padded.depth() != CV_32F && padded.depth() != CV_64F) padded.convertTo(padded, CV_32F);
    cv::Mat kernelX, kernelY;
    if (padded.depth() == CV_32F) {
      kernelX = (cv::Mat_<float>(1, 2) << 1.0f - fraction.x, fraction.x);
      kernelY = (cv::Mat_<float>(1, 2) << 1.0f - fraction.y, fraction.y);
    } else {
      kernelX = (cv::Mat_<double>(1, 2) << 1.0 - fraction.x, fraction.x);
      kernelY = (cv::Mat_<double>(1, 2) << 1.0 - fraction.y, fraction.y);
    }
    cv::Mat filtered;
    cv::sepFilter2D(padded, filtered, -1, kernelX, kernelY, cv::Point(0, 0), 0, cv::BORDER_CONSTANT);
    padded = filtered;
  }
  dst = padded(cv::Rect(std::max(-whole.x, 0), std::max(-whole.y, 0), src.cols, src.rows));
}
