// Sanitizer settings of the streaming server's tests that run under the sanitizers, for reports
// inside uninstrumented libraries.
//
// ThreadSanitizer: GLib, GObject, GIO and GStreamer synchronise with atomics and futexes the
// sanitizer cannot see, so memory handed on between their threads shows as races there: the
// RTSP server's send task reading packets that the publisher's task made (every packet of every
// client). Those are suppressed; and since the sanitizer keeps every address it has found racy
// in one list that it searches, under a lock all tasks share, at each race, a stream of such
// reports would slow every task more the longer a test runs. That list is not kept.
//
// LeakSanitizer: GLib keeps what the server's main loop and thread pools allocated once for the
// process.
#include "cmake/suppressions/gstreamer_races.h"

extern "C" const char* __tsan_default_suppressions();
extern "C" const char* __tsan_default_suppressions() { return PAYLOAD_GSTREAMER_RACES; }

extern "C" const char* __tsan_default_options();
extern "C" const char* __tsan_default_options() { return "suppress_equal_addresses=0"; }

extern "C" const char* __lsan_default_suppressions();
extern "C" const char* __lsan_default_suppressions() { return "leak:libglib-2.0.so\n"; }
