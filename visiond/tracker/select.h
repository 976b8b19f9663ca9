// The two choices the detection-fed trackers make among a frame's detections.
#pragma once

#include <vector>

#include "visiond/ax/ax/types.h"

namespace tracker {

// The object whose integer rectangle overlaps the box's best, measured as the intersection's area
// over the area of the smallest rectangle holding both; only ratios strictly above `threshold`
// count, the earlier object wins ties. The box itself when none does.
ax::DetectObject ShrinkTackingBox(const std::vector<ax::DetectObject>& objects, const ax::DetectObject& box,
                                  double threshold);

// The object whose centre is nearest the box's centre, with a squared distance (pixels squared)
// strictly below `threshold`; the earlier object wins ties. The box itself when none is.
ax::DetectObject SelectTrackingObject(const std::vector<ax::DetectObject>& objects, const ax::DetectObject& box,
                                      double threshold);

}  // namespace tracker
