/*
 * Builds frames that own a list of objects or regions, and reads such a list back after checking
 * the frame's kind.
 */
#include "visiond/ax/ax/types.h"

namespace ax {

NodeFrame MakeObjectsFrame(std::vector<DetectObject> objects, int rgnIndex) {
  NodeFrame f = OwningFrame(NodeFrameObjects, std::move(objects));
  f.RgnIndex = rgnIndex;
  return f;
}

NodeFrame MakeRegionsFrame(std::vector<RGN> regions, int rgnIndex) {
  NodeFrame f = OwningFrame(NodeFrameRegions, std::move(regions));
  f.RgnIndex = rgnIndex;
  return f;
}

const std::vector<DetectObject>* ObjectsOf(const NodeFrame& f) {
  // Frame is untyped, so the cast holds only while Type and payload are set together, as
  // OwningFrame does.
  return f.Type == NodeFrameObjects ? static_cast<const std::vector<DetectObject>*>(f.Frame) : nullptr;
}

const std::vector<RGN>* RegionsOf(const NodeFrame& f) {
  return f.Type == NodeFrameRegions ? static_cast<const std::vector<RGN>*>(f.Frame) : nullptr;
}

}  // namespace ax
