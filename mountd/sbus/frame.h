// SBUS frame decoding. Pure.
//
//   offset  size  field
//   0       1     0x0F start
//   1       22    sixteen 11-bit channels, least significant bit first
//   23      1     flags: bit 2 frame lost, bit 3 failsafe
//   24      1     end (not checked)
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace mountd::sbus {

constexpr size_t sbus_frame_bytes = 25;
constexpr uint8_t sbus_start = 0x0F;
constexpr uint8_t sbus_flag_lost = 0x04;
constexpr uint8_t sbus_flag_failsafe = 0x08;
constexpr int sbus_frame_channels = 16;

// The sixteen channels of a good frame; false (and `out` untouched) for a short frame, a wrong
// start byte or a frame flagged lost or failsafe.
bool sbus_unpack(std::span<const uint8_t> frame, std::array<uint16_t, sbus_frame_channels>& out);

// Packs sixteen channels (11 bits each) into a frame with the given flags (tests, emulators).
std::array<uint8_t, sbus_frame_bytes> sbus_pack(const std::array<uint16_t, sbus_frame_channels>& ch, uint8_t flags = 0);

}  // namespace mountd::sbus
