// Sanitizer suppressions of the pipeline test, for reports inside uninstrumented libraries.
// ThreadSanitizer:
// - GLib, GObject, GIO and GStreamer (the streaming server and its RTSP plug-ins) synchronise
//   with atomics and hand memory on through their own allocator, which the sanitizer cannot see,
//   so memory freed and reused across their threads shows as races (also where our publisher
//   writes into a buffer GStreamer allocated);
// - OpenCV's codecs (the stand-in video output's picture dumps, written on its compositor's
//   thread and read by the test) keep buffers of their own; they register GDAL's, whose own
//   mutexes are taken in an order reported as a potential deadlock (within one thread); OpenCV
//   runs its parallel loops on TBB.
#include "cmake/suppressions/gstreamer_races.h"

extern "C" const char* __tsan_default_suppressions();
extern "C" const char* __tsan_default_suppressions() {
  return PAYLOAD_GSTREAMER_RACES
         "race:libgstapp-1.0.so\n"
         "race:libgstapp.so\n"
         "race:libopencv_imgcodecs.so\n"
         "deadlock:libgdal.so\n"
         "race:libtbb.so\n"
         // The overlay's converted bitmaps are cv::Mats shared between the layers that show them;
         // the last owner's release frees the pixels after a count kept in OpenCV's own atomics.
         "race:cv::Mat::deallocate\n";
}

// The sanitizer keeps every address it has found racy in one list, which it searches under a
// lock all tasks share at each race, suppressed or not: with the streaming server's clients
// reading packets on the RTSP server's send tasks (a suppressed race a packet) that search would
// slow every task more the longer the test runs. The list is not kept.
extern "C" const char* __tsan_default_options();
extern "C" const char* __tsan_default_options() { return "suppress_equal_addresses=0"; }

// LeakSanitizer: libx265 keeps per-row filter buffers of an encoder it has closed; GLib keeps
// what the streaming server's main loop and thread pools allocated once for the process.
extern "C" const char* __lsan_default_suppressions();
extern "C" const char* __lsan_default_suppressions() { return "leak:libx265.so\nleak:libglib-2.0.so\n"; }
