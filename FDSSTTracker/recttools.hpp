// Window and rectangle helpers of the fDSST tracker (integer rectangles x, y, width, height).
// Failed checks throw cv::Exception.
#pragma once

#include <opencv2/core.hpp>

namespace RectTools {

// Right edge x + width and bottom edge y + height.
inline int x2(const cv::Rect& r) { return r.x + r.width; }
inline int y2(const cv::Rect& r) { return r.y + r.height; }

// Clips rect to bounds in place; a rectangle outside the bounds ends with zero width or height.
inline void limit(cv::Rect& rect, const cv::Rect& bounds) {
  if (x2(rect) > x2(bounds)) rect.width = x2(bounds) - rect.x;
  if (y2(rect) > y2(bounds)) rect.height = y2(bounds) - rect.y;
  if (rect.x < bounds.x) {
    rect.width -= bounds.x - rect.x;
    rect.x = bounds.x;
  }
  if (rect.y < bounds.y) {
    rect.height -= bounds.y - rect.y;
    rect.y = bounds.y;
  }
  if (rect.width < 0) rect.width = 0;
  if (rect.height < 0) rect.height = 0;
}

inline void limit(cv::Rect& rect, int width, int height, int x = 0, int y = 0) {
  limit(rect, cv::Rect(x, y, width, height));
}

// Border widths between a window and its clipped part, as (left, top, right, bottom).
inline cv::Rect getBorder(const cv::Rect& original, const cv::Rect& limited) {
  return cv::Rect(limited.x - original.x, limited.y - original.y, x2(original) - x2(limited),
                  y2(original) - y2(limited));
}

// The image under window, extended to the window's full size with borderType (fill value 0) where
// it reaches past the image; a view when it lies inside. A window that misses the image throws.
cv::Mat subwindow(const cv::Mat& in, const cv::Rect& window, int borderType = cv::BORDER_CONSTANT);

// Clamps num to [0, limit - 1]; NaN becomes 0.
void cutOutsize(float& num, int limit);

// A view (no copy, no padding) of the w x h patch centred on (cx, cy), clamped to the image. Its
// width is the distance between its two end columns: w - 1 for a whole w well inside (likewise h).
cv::Mat extractImage(const cv::Mat& in, float cx, float cy, float w, float h);

}  // namespace RectTools
