/* libkcftracker: a kernelised correlation filter tracker behind plain functions and an opaque
 * handle. Frames are the SDK's video frame records, read during the call only: packed B,G,R
 * (format 65), or the luma plane of a YUV 4:2:0 frame (formats 1 and 2). Boxes are top-left
 * corner and size in pixels of the frame.
 *
 * Calling order: create once; start once per track; track once per frame. A start box is cut to
 * the frame; a box that misses the frame, a null or unreadable frame, or a width and height that
 * disagree with the record leave the handle idle. Track on an idle handle answers the zero box;
 * a frame where the target is not found answers the last box. Nothing is reported and no call
 * ends the process or lets an exception out. One handle is used by one thread at a time. */
#ifndef PLATFORM_TRACKERS_KCFTRACKER_H
#define PLATFORM_TRACKERS_KCFTRACKER_H

#include <stdint.h>

#include "ax_global_type.h"

#ifdef __cplusplus
extern "C" {
#endif

#define KCFTRACKER_API __attribute__((visibility("default")))

typedef struct kcftracker_handle_t kcftracker_handle_t;

typedef struct kcftracker_box_t {
  int32_t x, y, width, height;
} kcftracker_box_t;

/* A new idle handle; null only when out of memory. */
KCFTRACKER_API kcftracker_handle_t* kcftracker_create(void);
KCFTRACKER_API void kcftracker_start(kcftracker_handle_t* handle, const AX_VIDEO_FRAME_T* frame, int32_t width,
                                     int32_t height, int32_t x, int32_t y, int32_t w, int32_t h);
KCFTRACKER_API kcftracker_box_t kcftracker_track(kcftracker_handle_t* handle, const AX_VIDEO_FRAME_T* frame,
                                                 int32_t width, int32_t height);

#ifdef __cplusplus
}
#endif

#endif
