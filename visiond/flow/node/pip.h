// What the two picture-in-picture nodes (PipVo, PipNpu) share: the sub picture's rectangle and
// the mode table.
//
//   mode  background  sub picture
//   0     primary     sub input, shown
//   1     primary     hidden
//   2     sub input   primary input, shown
//   3     sub input   hidden
//   else  kept        shown
//
// Pure code.
#pragma once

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

}  // namespace node
