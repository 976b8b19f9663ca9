/* libByteTrack: multi-object tracking by detection. Each call takes one frame's detections and
 * answers the tracks they continue or start: a constant-velocity Kalman filter per track, then a
 * two-stage association by box overlap (confident detections first, then the weak ones against the
 * tracks still unmatched). Identities are stable while a track lives; a track unmatched for longer
 * than its buffer is dropped. Only tracks matched in the call are answered.
 *
 * Exchange record (little-endian, 4104 bytes on every build):
 *   offset    0  size 2048  objects          64 entries, the input detections
 *   offset 2048  size    4  n_objects        signed count of valid input entries
 *   offset 2052  size 2048  track_objects    64 entries, the output tracks
 *   offset 4100  size    4  n_track_objects  signed count of valid output entries
 * Entry (32 bytes): label (int32), prob (float), rect x, y, width, height (floats, top-left corner
 * and size in pixels), track_id (int32, output), user_data (32-bit, passed through untouched).
 *
 * A count below 0 counts as none, above 64 as 64; entries with a non-finite or empty rect are
 * skipped. Nothing is reported and no call ends the process or lets an exception out. One handle
 * is used by one thread at a time. */
#ifndef PLATFORM_TRACKERS_BYTETRACKER_H
#define PLATFORM_TRACKERS_BYTETRACKER_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define BYTETRACKER_API __attribute__((visibility("default")))
#define BYTETRACKER_MAX_OBJECTS 64

typedef struct bytetracker_rect_t {
  float x, y, width, height;
} bytetracker_rect_t;

typedef struct bytetracker_object_t {
  int32_t label;
  float prob;
  bytetracker_rect_t rect;
  int32_t track_id;
  uint32_t user_data; /* the device's 32-bit pointer slot; kept 32 bits so the layout holds on 64-bit builds */
} bytetracker_object_t;

typedef struct bytetracker_exchange_t {
  bytetracker_object_t objects[BYTETRACKER_MAX_OBJECTS];
  int32_t n_objects;
  bytetracker_object_t track_objects[BYTETRACKER_MAX_OBJECTS];
  int32_t n_track_objects;
} bytetracker_exchange_t;

typedef struct bytetracker_handle_t bytetracker_handle_t;

/* frame_rate: frames per second of the detections; track_buffer: frames a lost track is kept at
 * 30 frames per second (scaled by frame_rate / 30). Values below 1 count as 30. */
BYTETRACKER_API bytetracker_handle_t* bytetracker_create(int32_t frame_rate, int32_t track_buffer);
BYTETRACKER_API void bytetracker_track(bytetracker_handle_t* handle, bytetracker_exchange_t* exchange);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
static_assert(sizeof(bytetracker_object_t) == 32, "object entry layout");
static_assert(sizeof(bytetracker_exchange_t) == 4104, "exchange record layout");
static_assert(__builtin_offsetof(bytetracker_exchange_t, n_objects) == 2048, "exchange record layout");
static_assert(__builtin_offsetof(bytetracker_exchange_t, track_objects) == 2052, "exchange record layout");
static_assert(__builtin_offsetof(bytetracker_exchange_t, n_track_objects) == 4100, "exchange record layout");
#else
_Static_assert(sizeof(bytetracker_exchange_t) == 4104, "exchange record layout");
#endif

#endif
