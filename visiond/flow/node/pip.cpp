/*
 * Computes the sub picture's rectangle and picks the background input for a mode. The base node
 * starts in mode 0 from these results. Derived nodes change the assignment later under mu_, which
 * the accessors here also take.
 */
#include "visiond/flow/node/pip.h"

#include <utility>

#include "common/align.h"

namespace node {
namespace {

constexpr int kSubWidthAlign = 64;

}  // namespace

SubRect SubGeometry(int width, int foregroundWidth, int foregroundHeight) {
  SubRect r;
  r.width = common::AlignUp(width / 3, kSubWidthAlign);
  // A foreground width of 0 leaves the height 0 instead of dividing by it. For width 1280 and a
  // 320x256 foreground, 426 rounds up to 448, 358.4 truncates to 358 and x is 832.
  if (foregroundWidth > 0) {
    r.height = static_cast<int>(static_cast<double>(r.width) / foregroundWidth * foregroundHeight);
  }
  r.height = common::AlignUp(r.height, 2);
  r.x = width - r.width;
  r.y = 0;
  return r;
}

bool SubInBackground(int mode, bool current) {
  switch (mode) {
    case 0:
    case 1:
      return false;
    case 2:
    case 3:
      return true;
    default:
      return current;
  }
}

bool HidesSub(int mode) { return mode == 1 || mode == 3; }

PipNode::PipNode(std::string label, Ivps& primary, Ivps& sub)
    : SoftwareNode(std::move(label), ax::AX_ID_MIN),
      primaryIvpsNode_(&primary),
      subIvpsNode_(&sub),
      width_(primary.SrcWidth()),
      height_(primary.SrcHeight()),
      backgroundIvpsNode_(&primary),
      foregroundIvpsNode_(&sub),
      sub_(SubGeometry(width_, sub.SrcWidth(), sub.SrcHeight())) {}

// Input and count come from one locked read, so a feeder can tell later whether its frame is
// outdated.
PipNode::Assigned PipNode::AssignedInput(bool background) const {
  std::lock_guard lock(mu_);
  return {background ? backgroundIvpsNode_ : foregroundIvpsNode_, generation_};
}

int PipNode::Mode() const {
  std::lock_guard lock(mu_);
  return mode_;
}
SubRect PipNode::Sub() const {
  std::lock_guard lock(mu_);
  return sub_;
}
Ivps* PipNode::Background() const {
  std::lock_guard lock(mu_);
  return backgroundIvpsNode_;
}
Ivps* PipNode::Foreground() const {
  std::lock_guard lock(mu_);
  return foregroundIvpsNode_;
}

}  // namespace node
