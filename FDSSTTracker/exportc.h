/* libscaletrack: the fDSST tracker behind four plain functions and an opaque handle.
 *
 * Images are 8-bit grey, height rows of width bytes stored one after another (row stride = width);
 * they are read during the call only. Boxes are top-left corner and size in pixels of the image.
 *
 * Calling order: create once; start with the first frame of a track; track once per following
 * frame of the same size; start again at any time for a new track (the old target, model and scale
 * are discarded); release at the end. Nothing is reported to the caller and no call ends the
 * process or lets an exception out:
 * - start refuses a box with no area, one that misses the frame, one too small for the scale filter
 *   (under two 4-pixel cells once resampled) and frames under 2 x 2; the handle is then idle. A box
 *   longer than the frame in a direction is cut to the frame in that direction;
 * - track on an idle handle, or with a frame of another size than at start, returns the zero box;
 * - the box never becomes narrower or lower than 8 pixels nor wider or higher than the frame.
 *
 * One handle is used by one thread at a time; different handles may run on different threads. */
#ifndef FDSSTTRACKER_EXPORTC_H
#define FDSSTTRACKER_EXPORTC_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define FDSSTTRACKER_API __attribute__((visibility("default")))

typedef struct fdssttracker_handle_t fdssttracker_handle_t;
typedef fdssttracker_handle_t* fdssttracker_t;

/* Tracker box: top-left corner and size in pixels; all zero for no box. */
typedef struct fdssttracker_box_t {
  int32_t x, y, width, height;
} fdssttracker_box_t;

/* A new idle handle, or null when out of memory. */
FDSSTTRACKER_API fdssttracker_t fdssttracker_create(void);

/* Destroys the tracker and frees the handle; null is ignored. */
FDSSTTRACKER_API void fdssttracker_release(fdssttracker_t handle);

/* Starts a track on the image with the box (x, y, w, h). */
FDSSTTRACKER_API void fdssttracker_start(fdssttracker_t handle, const unsigned char* image, int width, int height,
                                         int x, int y, int w, int h);

/* Tracks the next image; the box rounded to whole pixels (ties to even). */
FDSSTTRACKER_API fdssttracker_box_t fdssttracker_track(fdssttracker_t handle, const unsigned char* image, int width,
                                                       int height);

#ifdef __cplusplus
}
#endif

#endif
