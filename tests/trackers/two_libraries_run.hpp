// The run that the two-libraries test compares: the trackers this program is linked with
// (libblendtrack with HAVE_BLENDTRACK, libscaletrack with HAVE_SCALETRACK) on the shared generated
// sequence, started together and tracked frame by frame in turn.
#pragma once

#include <cstdio>
#include <string>

#include "testing/tracking_sequence.h"

#ifdef HAVE_BLENDTRACK
#include "STAPLE/exportc.h"
#endif

#ifdef HAVE_SCALETRACK
#include "FDSSTTracker/exportc.h"
#endif

namespace two_libraries {

inline testkit::tracking::Sequence TestSequence() {
  testkit::tracking::Options o;
  o.frame = {640, 360};
  o.frames = 12;
  o.target = {60, 40};
  o.path = {60, 30};
  o.zoom = 0.2;
  return testkit::tracking::Sequence(o);
}

// One line per tracked frame and tracker, "staple 3 x y w h" or "fdsst 3 x y w h"; staple's lines
// first.
inline std::string Run() {
  const testkit::tracking::Sequence seq = TestSequence();
  std::string stapleLines, fdsstLines;
  char line[96];
  cv::Mat bgr, grey;
#ifdef HAVE_BLENDTRACK
  stapletracker_handle_t* s = stapletracker_create();
#endif
#ifdef HAVE_SCALETRACK
  fdssttracker_t f = fdssttracker_create();
#endif
  const cv::Rect b = seq.startBox(0);
  for (int i = 0; i < seq.size(); ++i) {
    seq.render(i, bgr);
    cv::cvtColor(bgr, grey, cv::COLOR_BGR2GRAY);
#ifdef HAVE_BLENDTRACK
    if (i == 0) {
      stapletracker_start(s, bgr.data, bgr.cols, bgr.rows, b.x, b.y, b.width, b.height);
    } else {
      const stapletracker_box_t r = stapletracker_track(s, bgr.data, bgr.cols, bgr.rows);
      snprintf(line, sizeof line, "staple %d %d %d %d %d\n", i, r.x, r.y, r.width, r.height);
      stapleLines += line;
    }
#endif
#ifdef HAVE_SCALETRACK
    if (i == 0) {
      fdssttracker_start(f, grey.data, grey.cols, grey.rows, b.x, b.y, b.width, b.height);
    } else {
      const fdssttracker_box_t r = fdssttracker_track(f, grey.data, grey.cols, grey.rows);
      snprintf(line, sizeof line, "fdsst %d %d %d %d %d\n", i, r.x, r.y, r.width, r.height);
      fdsstLines += line;
    }
#endif
  }
#ifdef HAVE_BLENDTRACK
  stapletracker_release(s);
#endif
#ifdef HAVE_SCALETRACK
  fdssttracker_release(f);
#endif
  (void)line;
  return stapleLines + fdsstLines;
}

}  // namespace two_libraries
