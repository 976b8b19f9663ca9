#include "visiond/flow/node/pip.h"

#include "common/align.h"

namespace node {
namespace {

constexpr int kSubWidthAlign = 64;

}  // namespace

SubRect SubGeometry(int width, int foregroundWidth, int foregroundHeight) {
  SubRect r;
  r.width = common::AlignUp(width / 3, kSubWidthAlign);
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

}  // namespace node
