/*
 * Tests the zoom split as a table of pure calls, then checks what starting a plan leaves in the
 * shared control blocks. The table needs no setup, because plan_zoom reads nothing but its
 * arguments; the second test resets the shared state before and after itself.
 */
#include "mountd/lens/zoom_plan.h"

#include <gtest/gtest.h>

#include "mountd/core/payload.h"

using namespace mountd::core;
using namespace mountd::lens;

namespace {

// One row: the four inputs of plan_zoom in its argument order, then the four fields expected back.
// A dir of 0 means that the plan names no direction.
struct plan_case {
  const char* what;
  float target, max_optical, max_digital, current;
  float optical, digital;
  uint8_t phase;
  int8_t dir;
};

// A 10x lens and 4x digital zoom unless a case says otherwise.
constexpr plan_case plan_cases[] = {
    {"below the lens's largest zoom, from below: the lens alone", 5, 10, 4, 2, 5, 1, zoom_optical, 0},
    {"zooming out within the lens: the lens alone", 3, 10, 4, 8, 3, 1, zoom_optical, 0},
    {"the lens's largest zoom itself: the lens, then digital 1", 10, 10, 4, 2, 10, 1, zoom_optical_then_digital, 1},
    {"past the lens from below: the lens, then the rest digital", 20, 10, 4, 5, 10, 2, zoom_optical_then_digital, 1},
    {"past both stages: digital capped at its largest", 60, 10, 4, 5, 10, 4, zoom_optical_then_digital, 1},
    {"up from past the lens: digital alone", 30, 10, 4, 20, 10, 3, zoom_digital, 1},
    {"down to a zoom still past the lens: digital alone", 15, 10, 4, 30, 10, 1.5f, zoom_digital, -1},
    {"down to the lens's largest zoom: digital alone", 10, 10, 4, 30, 10, 1, zoom_digital, -1},
    {"down below the lens: digital to 1, then the lens", 4, 10, 4, 30, 4, 1, zoom_digital_then_optical, -1},
    {"already there past the lens: digital, then the lens", 20, 10, 4, 20, 10, 2, zoom_digital_then_optical, -1},
    {"at the lens's largest zoom going below: digital, then lens", 6, 10, 4, 10, 6, 1, zoom_digital_then_optical, -1},
    {"at the lens's largest zoom going up: digital alone", 12, 10, 4, 10, 10, 1.2f, zoom_digital, 1},
    {"a 1x lens: every zoom past 1 is digital", 3, 1, 8, 1, 1, 3, zoom_digital, 1},
};

TEST(PlanZoom, SplitsTheZoomAndPicksThePhase) {
  for (const plan_case& c : plan_cases) {
    SCOPED_TRACE(c.what);
    const zoom_plan_t p = plan_zoom(c.target, c.max_optical, c.max_digital, c.current);
    // Float comparison with a small tolerance, as quotients such as 12 / 10 have no exact float.
    EXPECT_FLOAT_EQ(p.optical_target, c.optical);
    EXPECT_FLOAT_EQ(p.digital_target, c.digital);
    EXPECT_EQ(p.phase, c.phase);
    EXPECT_EQ(p.digital_dir, c.dir);
  }
}

TEST(PlanZoom, StartingAPlanWithoutADirectionKeepsTheLastOne) {
  reset_shared_state();
  // From 30 down to 20 with a 10x lens is digital only and sets the direction to -1.
  start_zoom_plan(20, plan_zoom(20, 10, 4, 30));
  EXPECT_EQ(af_ae_control.Get().digital_dir, -1);
  // From 2 to 5 the lens works alone, so the plan's direction is 0 and the -1 from before must
  // survive, while mode and targets are replaced.
  start_zoom_plan(5, plan_zoom(5, 10, 4, 2));
  const af_ae_control_t a = af_ae_control.Get();
  EXPECT_EQ(a.digital_dir, -1);
  EXPECT_EQ(a.zoom_mode, zoom_optical);
  EXPECT_FLOAT_EQ(a.optical_target, 5);
  EXPECT_FLOAT_EQ(payload_control.Get().zoom_target, 5);
  // The control blocks are global, so later tests would otherwise see this plan.
  reset_shared_state();
}

}  // namespace
