// reflasher's collector of wf frames from the broadcast, a byte at a time, and the check of a
// collected frame as a device-info message. Pure: no sockets, no Qt; used from one thread.
//
// Collected frame, as the device sends it:
//   bytes 0-3   sync 5B A4 F1 1A (clear)
//   bytes 4-5   uint16 LE total length L of the frame, 22 .. 2047 taken
//   bytes 6..   L - 6 bytes of AES-128-CBC cipher text (the wf inner frame, zero-filled)
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "protocols/wf/wf_frame.h"

namespace reflasher {

class FrameScanner {
 public:
  static constexpr size_t kBufferBytes = 2048;
  static constexpr size_t kMaxFrameBytes = 2047;

  enum class Event {
    none,
    length,  // the byte completed the length field: length() holds it
    frame,   // the byte completed a frame: frame() holds it, sync included
  };

  // Takes one byte. A frame that spans datagrams is kept; a new sync restarts it.
  Event feed(uint8_t byte);
  size_t length() const { return expected_; }
  std::span<const uint8_t> frame() const { return {buffer_.data(), count_}; }
  void reset() { state_ = 0; }

 private:
  int state_ = 0;  // 0-3: sync bytes seen so far; 4: collecting the frame
  size_t count_ = 0;
  size_t expected_ = 100;
  std::array<uint8_t, kBufferBytes> buffer_{};
};

// The model code (payload byte 16) of a collected frame when it is a sound device-info
// message; nothing for any other frame (bad CRC, other type, too short).
std::optional<char> deviceInfoModelCode(wf::cipher& decrypt, std::span<const uint8_t> frame);

}  // namespace reflasher
