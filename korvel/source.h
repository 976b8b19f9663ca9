// The camera's raw frames: a reader task finds the infrared camera (device.h), reads one raw
// frame per bulk transfer into a buffer it keeps and hands each whole frame to its consumer, on
// the reader task, before it reads the next.
//
// A transfer error, a time-out or a short frame gives the camera up and searches it again,
// after a pause that grows from 100 ms to 2 s while it stays away; the reader logs when the
// camera is found, lost or not found (once per different reason), never every attempt, each
// line starting "[<label>] ".
//
// Threads: the reader alone uses the camera and the buffer. Stop is thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <stop_token>
#include <string>
#include <thread>

namespace korvel {

// The camera's raw frame and the picture in it (two bytes a pixel), as it comes by default.
constexpr int kDefaultFrameWidth = 512;
constexpr int kDefaultFrameHeight = 193;
constexpr int kDefaultWidth = 256;
constexpr int kDefaultHeight = 192;
constexpr std::chrono::milliseconds kSearchPauseFirst{100};
constexpr std::chrono::milliseconds kSearchPauseMax{2000};

class Source {
 public:
  // Takes one raw frame of rawSize bytes, valid during the call; false stops the reader.
  using Consumer = std::function<bool(std::span<const uint8_t> raw)>;

  // Going, it stops the reader and joins it.

  // Starts the reader on frames of `rawSize` bytes; once.
  void Start(std::string label, int rawSize, Consumer consume);
  // Asks the reader to end at its next frame or search pause; does not wait for it.
  void Stop() { reader_.request_stop(); }

 private:
  static void Read(const std::stop_token& stop, const std::string& label, int rawSize, const Consumer& consume);

  std::jthread reader_;
};

}  // namespace korvel
