#include "visiond/ax/ax/types.h"

namespace ax {

NodeFrame MakeObjectsFrame(std::vector<DetectObject> objects, int rgnIndex) {
  auto list = std::make_shared<const std::vector<DetectObject>>(std::move(objects));
  NodeFrame f;
  f.Type = NodeFrameObjects;
  f.Frame = const_cast<std::vector<DetectObject>*>(list.get());
  f.RgnIndex = rgnIndex;
  f.Shared = std::move(list);
  return f;
}

NodeFrame MakeRegionsFrame(std::vector<RGN> regions, int rgnIndex) {
  auto list = std::make_shared<const std::vector<RGN>>(std::move(regions));
  NodeFrame f;
  f.Type = NodeFrameRegions;
  f.Frame = const_cast<std::vector<RGN>*>(list.get());
  f.RgnIndex = rgnIndex;
  f.Shared = std::move(list);
  return f;
}

const std::vector<DetectObject>* ObjectsOf(const NodeFrame& f) {
  return f.Type == NodeFrameObjects ? static_cast<const std::vector<DetectObject>*>(f.Frame) : nullptr;
}

const std::vector<RGN>* RegionsOf(const NodeFrame& f) {
  return f.Type == NodeFrameRegions ? static_cast<const std::vector<RGN>*>(f.Frame) : nullptr;
}

}  // namespace ax
