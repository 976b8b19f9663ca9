// The gimbal reply frame: 26 bytes from the gimbal board after each command frame. Pure: bytes
// in, fields out, no I/O.
//
// | offset | size | content                                        | use                       |
// |--------|------|------------------------------------------------|---------------------------|
// | 0      | 2    | not examined                                   |                           |
// | 2      | 1    | board information byte                         | gimbal_status board_info  |
// | 3      | 1    | fault indication, nonzero = fault              | system_status fault bit 7 |
// | 4      | 1    | bit 0: mounted inverted                        | gimbal_status mount high  |
// | 5      | 1    | calibration: (b & 0xF8) == 8 and (b & 7) != 0  | result = b & 7            |
// | 6      | 6    | three int16 words                              | gimbal_status aux_word    |
// | 12     | 6    | int16 roll, pitch, yaw of the camera, 0.01 deg | gimbal_status roll..yaw   |
// | 18     | 6    | three int16 words, 0.01 deg                    | aux_angle; [2] heading    |
// | 24     | 2    | CRC-16/XMODEM of bytes 0-23, high byte first   | whole frame checks to 0   |
//
// 16-bit values little-endian except the CRC.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace mountd::gimbal {

constexpr size_t gimbal_reply_size = 26;
constexpr uint8_t gimbal_inverted_bit = 0x01;      // byte 4
constexpr uint8_t gimbal_calibration_mask = 0xF8;  // byte 5: these bits read 8 ...
constexpr uint8_t gimbal_calibration_mark = 0x08;
constexpr uint8_t gimbal_calibration_result_mask = 0x07;  // ... and these carry the result

struct gimbal_reply_t {
  uint8_t board_info = 0;
  uint8_t fault = 0;
  uint8_t mount_byte = 0;
  uint8_t calibration = 0;
  int16_t aux_word[3] = {};
  int16_t roll = 0, pitch = 0, yaw = 0;
  int16_t aux_angle[3] = {};
};

enum class gimbal_reply_check {
  good,
  short_frame,  // fewer than 26 bytes arrived
  crc_error,
};

// Checks the first 26 bytes of what was read (the frame must start the buffer: the board
// answers each command, and misaligned data is dropped rather than reassembled) and decodes
// them into `out` when they are good.
gimbal_reply_check parse_gimbal_reply(std::span<const uint8_t> bytes, gimbal_reply_t& out);

// The calibration result carried by reply byte 5: 1..7, or 0 when it carries none.
int gimbal_calibration_result(uint8_t byte5);

// "short", "crc error", "good".
const char* gimbal_reply_check_text(gimbal_reply_check c);

}  // namespace mountd::gimbal
