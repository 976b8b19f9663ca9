// Finding a payload from its wf status broadcast: the byte-at-a-time frame collector, the check
// of a collected frame as a device-info message, and the model names. Pure; used by the window.
#pragma once

#include <QHostAddress>
#include <QString>

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "mountd/wf/wf_frame.h"

namespace reflasher {

// The model named by the device-info message's model code (its firmware package stem);
// "unknow" for codes no model has.
QString modelName(char code);

// Collects wf frames from the bytes of successive datagrams. A frame that spans datagrams is
// kept; a new sync restarts it. Not thread-safe.
class FrameScanner {
 public:
  static constexpr size_t kBufferBytes = 2048;
  static constexpr size_t kMaxFrameBytes = 2047;

  // Takes one byte; true when it completed a frame, which frame() then holds (sync included).
  bool feed(uint8_t byte);
  std::span<const uint8_t> frame() const { return {buffer_.data(), count_}; }
  void reset() { state_ = 0; }

 private:
  int state_ = 0;
  size_t count_ = 0;
  size_t expected_ = 100;
  std::array<uint8_t, kBufferBytes> buffer_{};
};

// The model code of a collected frame when it is a sound device-info message; nothing for any
// other frame (bad CRC, other type, too short).
std::optional<char> deviceInfoModelCode(wf::cipher& decrypt, std::span<const uint8_t> frame);

// A datagram sender as the address field shows it: the part behind the last colon, so an
// IPv4 address mapped into IPv6 shows in its dotted form.
QString senderText(const QHostAddress& sender);

}  // namespace reflasher
