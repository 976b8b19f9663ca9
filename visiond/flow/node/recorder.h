// Recorder: writes the recording encoder's packets (through a copy with a queue of 100) into a
// fragmented MP4 file, one H.264 or H.265 track of the configuration's size.
//
// A recording begins at the first key frame after its start (the file decodes from its first
// sample) and stamps each packet (PTS - first PTS) / 1000 ms; key frames are sync samples. The
// output is fragmented, so a file whose writer died stays readable up to its last fragment. A
// new recording never truncates an existing file: "VID_x.mp4" taken gives "VID_x_1.mp4", then
// "VID_x_2.mp4".
//
// Thread-safe: SendFrame runs on the copy's pump, Start and Stop on API tasks. The recorder's
// lock guards only which recording runs; each recording's file is written under its own lock,
// which no other operation waits for: a Stop during a write stalled on the SD card returns at
// once, and the write's task finishes the file when it comes back. IsRunning takes no lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "libs/mp4/muxer.h"
#include "visiond/flow/node_base.h"

namespace node {

struct RecordingTime {
  bool running = false;
  int seconds = 0;  // whole seconds since the start plus 1 while running; 0 when idle
};

class Recorder final : public SinkNode<> {
 public:
  Recorder();
  ~Recorder() override;  // finishes a running recording

  // A type-5 frame's buffer goes back to the byte pool; other kinds need nothing.
  ax::Error ReleaseFrame(const ax::NodeFrame& frame) override;
  // Writes a type-4 or type-5 packet and answers the muxer's error; while idle, or before the
  // recording's first key frame, the packet is dropped without error.
  ax::Error SendFrame(const ax::NodeFrame& frame) override;

  // Starts a recording at `path` (a device path; repeated separators collapse and a trailing one
  // goes) with the codec of the configuration's Type ("h264" or "h265", else "not support type"
  // before any file is touched) and its Width and Height. A running recording is finished and
  // closed first. File and muxer errors are answered and leave the recorder idle.
  ax::Error Start(const ax::Config& config, const std::string& path);
  // Finishes a running recording (trailer written, file closed); idle, it does nothing. Always
  // answers no error (a failing trailer is logged).
  ax::Error Stop();
  RecordingTime IsRunning() const;

  // The file of the running or last recording, as opened (empty before the first).
  std::string FilePath() const;

 private:
  struct Recording;

  mutable std::mutex mu_;
  // The running recording; whoever drops the last reference (Stop, Start, or a SendFrame that
  // was writing meanwhile) finishes its file.
  std::shared_ptr<Recording> recording_;
  std::string filePath_;
  // Written under mu_, read by IsRunning without it.
  std::atomic<bool> running_{false};
  std::atomic<int64_t> startTimeNs_{0};  // steady clock
};

std::unique_ptr<Recorder> NewRecorder();

}  // namespace node
