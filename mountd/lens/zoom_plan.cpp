/*
 * Splits a wanted total zoom into a lens factor and a digital factor, and hands the result on
 * through the shared payload_control and af_ae_control. plan_zoom only computes; the two starters
 * write the shared state, zoom_target first.
 */
#include "mountd/lens/zoom_plan.h"

#include <algorithm>

#include "mountd/core/payload.h"

namespace mountd::lens {

using namespace core;

zoom_plan_t plan_zoom(float target, float max_optical, float max_digital, float current) {
  zoom_plan_t p;
  if (target < max_optical) {
    p.optical_target = target;
    p.digital_target = 1;
  } else {
    p.optical_target = max_optical;
    p.digital_target = std::min(target / max_optical, max_digital);
  }
  if (current >= max_optical) {
    if (target > current) {
      p.phase = zoom_digital;
      p.digital_dir = 1;
    } else {
      // An equal target fails target < current, so 20 wanted at 20 with a 10x lens still runs both
      // phases.
      p.phase = target < current && target >= max_optical ? zoom_digital : zoom_digital_then_optical;
      p.digital_dir = -1;
    }
  } else if (target < max_optical) {
    p.phase = zoom_optical;
  } else {
    p.phase = zoom_optical_then_digital;
    p.digital_dir = 1;
  }
  return p;
}

void start_zoom_plan(float target, const zoom_plan_t& plan) {
  payload_control.Update([&](payload_control_t& p) { p.zoom_target = target; });
  af_ae_control.Update([&](af_ae_control_t& a) {
    a.optical_target = plan.optical_target;
    a.digital_target = plan.digital_target;
    if (plan.digital_dir != 0) a.digital_dir = plan.digital_dir;
    a.zoom_mode = plan.phase;
  });
}

void start_digital_zoom(float target) {
  payload_control.Update([&](payload_control_t& p) { p.zoom_target = target; });
  // The mode goes idle before the command is posted, so no phase of an earlier plan is still set
  // by then.
  af_ae_control.Update([](af_ae_control_t& a) { a.zoom_mode = zoom_idle; });
  cmd_post(cmd_zoom_to);
}

}  // namespace mountd::lens
