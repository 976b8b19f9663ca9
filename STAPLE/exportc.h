/* libblendtrack: the Staple tracker behind four plain functions and an opaque handle.
 *
 * Images are packed blue, green, red bytes: height rows of width pixels, row stride 3 x width bytes,
 * read only during the call. Boxes are x, y, width, height in pixels of that image.
 *
 * Nothing is reported as an error and no call ends the process. A start the tracker cannot work
 * with (a null image, a frame under 3 x 3 or over 32768 pixels a side, a box with a side under one
 * pixel, a box that misses the frame or is larger than it, a box so elongated that its foreground
 * region empties or its scale sample would be under two cells, as an 8:1 box's is) is refused with
 * one line on standard error, and the handle is idle until a start succeeds. The scale sample's
 * shrink factor only falls from start to start on a handle, so a handle started before on a squarer
 * box refuses elongated boxes sooner (6:1 after a square one, 8:1 on a fresh handle). Track on an idle handle, on a
 * null handle or with an unusable image returns the zero box and prints nothing; otherwise it prints one timing line
 * ("update: %f, train: %f ", milliseconds on the monotonic clock) on standard output. A failure inside a track leaves
 * the handle idle. Each start and track writes the debug picture "im_patch_bg.jpg" into the working directory.
 *
 * One handle is used by one thread at a time; different handles may be used on different threads.
 */
#ifndef STAPLE_EXPORTC_H
#define STAPLE_EXPORTC_H

#include <stdint.h>

#if defined(__GNUC__)
#define STAPLETRACKER_API __attribute__((visibility("default")))
#else
#define STAPLETRACKER_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct stapletracker_handle_t stapletracker_handle_t;

/* Top-left corner and size, pixels. */
typedef struct stapletracker_box_t {
  int32_t x;
  int32_t y;
  int32_t width;
  int32_t height;
} stapletracker_box_t;

/* A new idle handle with the default configuration; null only when out of memory. */
STAPLETRACKER_API stapletracker_handle_t* stapletracker_create(void);

/* Starts (or restarts) the handle on the box in the image. */
STAPLETRACKER_API void stapletracker_start(stapletracker_handle_t* handle, const void* image, int32_t width,
                                           int32_t height, int32_t x, int32_t y, int32_t w, int32_t h);

/* The target's box in the next image, or the zero box (see above). */
STAPLETRACKER_API stapletracker_box_t stapletracker_track(stapletracker_handle_t* handle, const void* image,
                                                          int32_t width, int32_t height);

/* Destroys the tracker and frees the handle; null is ignored. */
STAPLETRACKER_API void stapletracker_release(stapletracker_handle_t* handle);

#ifdef __cplusplus
}
#endif

#endif /* STAPLE_EXPORTC_H */
