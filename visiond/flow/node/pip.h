// What the two picture-in-picture nodes (PipVo, PipNpu) share: the sub picture's rectangle, the
// mode table (pure code) and their base node, PipNode.
//
//   mode  background  sub picture
//   0     primary     sub input, shown
//   1     primary     hidden
//   2     sub input   primary input, shown
//   3     sub input   hidden
//   else  kept        shown
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "visiond/flow/node/ivps.h"
#include "visiond/flow/node_base.h"

namespace node {

// The sub picture in a composed picture `width` wide: a third of it rounded up to 64 pixels,
// as tall as the foreground's aspect gives (rounded up to even), in the top-right corner.
struct SubRect {
  int width = 0;
  int height = 0;
  int x = 0;
  int y = 0;
};
SubRect SubGeometry(int width, int foregroundWidth, int foregroundHeight);

// Whether the sub input is the background in `mode`; other modes keep `current`.
bool SubInBackground(int mode, bool current);
// Modes 1 and 3 hide the sub picture; every other value shows it.
bool HidesSub(int mode);

// The base of both picture-in-picture nodes: their two inputs, the composed size (the primary's),
// and under the node's one lock the assignment of the inputs, the sub rectangle and the mode.
// Starts as background = primary, foreground = sub, mode 0. The accessors are thread-safe.
class PipNode : public SoftwareNode<Pip> {
 public:
  ax::Error SendFrame(const ax::NodeFrame&) override { return {}; }  // a source

  int Width() const { return width_; }
  int Height() const { return height_; }
  int Mode() const;
  SubRect Sub() const;
  Ivps* Background() const;
  Ivps* Foreground() const;

 protected:
  PipNode(std::string label, Ivps& primary, Ivps& sub);

  // The input assigned now to the background (or the foreground), and the mode changes so far.
  struct Assigned {
    Ivps* input;
    uint64_t generation;
  };
  Assigned AssignedInput(bool background) const;

  Ivps* const primaryIvpsNode_;
  Ivps* const subIvpsNode_;
  const int width_;
  const int height_;

  mutable std::mutex mu_;
  Ivps* backgroundIvpsNode_;  // under mu_
  Ivps* foregroundIvpsNode_;  // under mu_
  SubRect sub_;               // under mu_
  int mode_ = 0;              // under mu_
  uint64_t generation_ = 0;   // under mu_: counts mode changes
};

}  // namespace node
