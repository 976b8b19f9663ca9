// The races ThreadSanitizer reports inside GLib and GStreamer (the streaming server, its RTSP
// and RTP plug-ins), which synchronise with atomics and futexes it cannot see: memory handed on
// between their threads, or freed and reused there, shows as races. For the suppression lists of
// the tests that run the streaming server.
#pragma once

#define PAYLOAD_GSTREAMER_RACES \
  "race:libglib-2.0.so\n" \
  "race:libgobject-2.0.so\n" \
  "race:libgio-2.0.so\n" \
  "race:libgstreamer-1.0.so\n" \
  "race:libgstbase-1.0.so\n" \
  "race:libgstrtspserver-1.0.so\n" \
  "race:libgstrtp-1.0.so\n" \
  "race:libgstrtsp-1.0.so\n" \
  "race:libgstrtpmanager.so\n" \
  "race:libgstudp.so\n" \
  "race:libgstrtp.so\n" \
  "race:libgstvideoparsersbad.so\n"
