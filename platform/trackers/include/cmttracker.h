/* libcmt: a keypoint tracker (corner points followed by pyramidal optical flow, box moved by the
 * points' median motion and scaled by the median change of their distances) behind plain functions
 * and an opaque handle. Frames are the SDK's video frame records; the tracker reads the luma plane
 * of YUV 4:2:0 frames (formats 1 and 2), or the grey of packed B,G,R (format 65), during the call
 * only. Boxes are top-left corner and size in pixels.
 *
 * Calling order: create once; start once per track; track once per frame. A start box is cut to
 * the frame; a box that misses the frame or holds no usable corner leaves the handle idle. Track on
 * an idle handle answers the zero box; when the points are lost the last box is answered and the
 * points are sought again inside it. Nothing is reported and no call ends the process or lets an
 * exception out. One handle is used by one thread at a time. */
#ifndef PLATFORM_TRACKERS_CMTTRACKER_H
#define PLATFORM_TRACKERS_CMTTRACKER_H

#include <stdint.h>

#include "ax_global_type.h"

#ifdef __cplusplus
extern "C" {
#endif

#define CMTTRACKER_API __attribute__((visibility("default")))

typedef struct cmttracker_handle_t cmttracker_handle_t;

typedef struct cmttracker_box_t {
  int32_t x, y, width, height;
} cmttracker_box_t;

CMTTRACKER_API cmttracker_handle_t* cmttracker_create(void);
CMTTRACKER_API void cmttracker_start(cmttracker_handle_t* handle, const AX_VIDEO_FRAME_T* frame, int32_t width,
                                     int32_t height, int32_t x, int32_t y, int32_t w, int32_t h);
CMTTRACKER_API cmttracker_box_t cmttracker_track(cmttracker_handle_t* handle, const AX_VIDEO_FRAME_T* frame,
                                                 int32_t width, int32_t height);

#ifdef __cplusplus
}
#endif

#endif
