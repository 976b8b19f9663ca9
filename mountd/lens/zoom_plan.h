// The zoom-to-value plan that the wf service and the user protocol share: how a wanted total
// zoom splits into the lens's optical part and the digital part, and which zoom_phase starts it.
// The lens thread and the executor then carry the phases out (lens, ex_camera).
#pragma once

#include <cstdint>

namespace mountd::lens {

struct zoom_plan_t {
  float optical_target = 1;  // zoom factor of the lens
  float digital_target = 1;  // digital zoom factor on top
  uint8_t phase = 0;         // zoom_phase to start
  int8_t digital_dir = 0;    // +1 in, -1 out; 0 keeps the direction last set
};

// Pure. `target`: the total zoom wanted; `max_optical`, `max_digital`: the largest factor of each
// stage; `current`: the total zoom now, as the caller reads it. Below max_optical the lens does
// it all; at or above it the lens goes to its largest zoom and the digital zoom takes the rest,
// up to max_digital. Starting at or past max_optical, the digital zoom moves first: up, down to a
// target still past max_optical, or down to 1 and then the lens (also when already there).
zoom_plan_t plan_zoom(float target, float max_optical, float max_digital, float current);

// Starts a plan: zoom_target = `target` and the plan in af_ae_control.
void start_zoom_plan(float target, const zoom_plan_t& plan);

// Without a lens: no phase; the executor zooms digitally to `target` (slot code 128).
void start_digital_zoom(float target);

}  // namespace mountd::lens
