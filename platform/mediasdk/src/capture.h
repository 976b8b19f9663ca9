// What the capture modules (video input, MIPI receiver, ISP) ask of one another. Each function
// takes its own module's lock and calls nothing outside that module while holding it, so the
// modules may call these with none of their own locks held.
#pragma once

#include "ax_global_type.h"

namespace mediasdk::capture {

// Video input.
bool PipeCreated(int pipe);
bool PipeStarted(int pipe);

// MIPI receiver: reset and given its attribute.
bool MipiReady(int dev);

// ISP.
bool IspOpen(int pipe);
// The pipe's newest picture (NV12 or NV21) at `fps` frames per second; the ISP takes its own
// references on the frame's blocks when it keeps it.
void IspPicture(int pipe, const AX_VIDEO_FRAME_T& frame, double fps);

}  // namespace mediasdk::capture
