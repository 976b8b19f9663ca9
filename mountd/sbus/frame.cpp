/*
 * Moves the sixteen channels between 16-bit words and packed bytes through a small bit buffer,
 * filled at its upper end and drained from the bottom.
 */
#include "mountd/sbus/frame.h"

namespace mountd::sbus {

bool sbus_unpack(std::span<const uint8_t> frame, std::array<uint16_t, sbus_frame_channels>& out) {
  if (frame.size() < sbus_frame_bytes || frame[0] != sbus_start) return false;
  if (frame[23] & (sbus_flag_lost | sbus_flag_failsafe)) return false;
  uint32_t bits = 0;
  int have = 0;
  size_t at = 1;
  for (uint16_t& c : out) {
    // One or two bytes are drawn per channel; sixteen times 11 bits is 176, which uses up bytes 1
    // to 22 exactly.
    while (have < 11) {
      bits |= static_cast<uint32_t>(frame[at++]) << have;
      have += 8;
    }
    c = static_cast<uint16_t>(bits & 0x7FF);
    bits >>= 11;
    have -= 11;
  }
  return true;
}

std::array<uint8_t, sbus_frame_bytes> sbus_pack(const std::array<uint16_t, sbus_frame_channels>& ch, uint8_t flags) {
  std::array<uint8_t, sbus_frame_bytes> f{};
  f[0] = sbus_start;
  uint32_t bits = 0;
  int have = 0;
  size_t at = 1;
  for (uint16_t c : ch) {
    bits |= static_cast<uint32_t>(c & 0x7FF) << have;
    have += 11;
    while (have >= 8) {
      f[at++] = static_cast<uint8_t>(bits);
      bits >>= 8;
      have -= 8;
    }
  }
  f[23] = flags;
  return f;
}

}  // namespace mountd::sbus
