/*
 * Picks one detection in a single pass over the list, holding a pointer to the leader and its
 * score, and returns a copy of it, or of the given box when nothing qualifies. One choice scores
 * overlap on whole-pixel corners, the other centre distance in doubles. Neither keeps state
 * between calls.
 */
#include "visiond/tracker/select.h"

#include <algorithm>
#include <cstdint>

namespace tracker {
namespace {

struct IntBox {
  int64_t x0, y0, x1, y1;
};

int64_t Trunc(double v) {
  // NaN becomes 0; the clamp keeps the cast inside int64_t's range, where it is defined.
  if (!(v == v)) return 0;
  return static_cast<int64_t>(std::clamp(v, -1e15, 1e15));
}

// The far corner is truncated after the sum: X 100.9 with W 99.5 ends at 200, not 199.
IntBox Rect(const ax::DetectObject& o) { return {Trunc(o.X), Trunc(o.Y), Trunc(o.X + o.W), Trunc(o.Y + o.H)}; }

// Intersection area over the area of the rectangle holding both; 0 when that area is 0.
double Overlap(const IntBox& a, const IntBox& b) {
  const int64_t iw = std::min(a.x1, b.x1) - std::max(a.x0, b.x0);
  const int64_t ih = std::min(a.y1, b.y1) - std::max(a.y0, b.y0);
  // Both sides are tested first, since boxes apart on both axes give two negatives: -100 * -100
  // would count as 10000.
  const int64_t inter = iw > 0 && ih > 0 ? iw * ih : 0;
  const int64_t hull = (std::max(a.x1, b.x1) - std::min(a.x0, b.x0)) * (std::max(a.y1, b.y1) - std::min(a.y0, b.y0));
  return hull > 0 ? static_cast<double>(inter) / static_cast<double>(hull) : 0.0;
}

}  // namespace

ax::DetectObject ShrinkTackingBox(const std::vector<ax::DetectObject>& objects, const ax::DetectObject& box,
                                  double threshold) {
  const IntBox b = Rect(box);
  const ax::DetectObject* best = nullptr;
  double bestRatio = 0;
  for (const ax::DetectObject& o : objects) {
    const double r = Overlap(Rect(o), b);
    if (r > threshold && (best == nullptr || r > bestRatio)) {
      best = &o;
      bestRatio = r;
    }
  }
  return best ? *best : box;
}

ax::DetectObject SelectTrackingObject(const std::vector<ax::DetectObject>& objects, const ax::DetectObject& box,
                                      double threshold) {
  const double cx = box.X + box.W / 2, cy = box.Y + box.H / 2;
  const ax::DetectObject* best = nullptr;
  double bestD = 0;
  for (const ax::DetectObject& o : objects) {
    const double dx = o.X + o.W / 2 - cx, dy = o.Y + o.H / 2 - cy;
    const double d = dx * dx + dy * dy;
    // No squared distance is below the initial 0, so the null test is what admits the first
    // candidate.
    if (d < threshold && (best == nullptr || d < bestD)) {
      best = &o;
      bestD = d;
    }
  }
  return best ? *best : box;
}

}  // namespace tracker
