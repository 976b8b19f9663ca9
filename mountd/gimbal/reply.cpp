/*
 * Turns bytes read from the gimbal board into named fields, with length and CRC checked before
 * anything is decoded. The raw calibration byte that parsing yields is interpreted separately by
 * gimbal_calibration_result.
 */
#include "mountd/gimbal/reply.h"

#include "common/byte_cursor.h"
#include "common/crc16.h"

namespace mountd::gimbal {

gimbal_reply_check parse_gimbal_reply(std::span<const uint8_t> bytes, gimbal_reply_t& out) {
  if (bytes.size() < gimbal_reply_size) return gimbal_reply_check::short_frame;
  std::span<const uint8_t> frame = bytes.first(gimbal_reply_size);
  if (common::Crc16Xmodem(frame) != 0) return gimbal_reply_check::crc_error;
  common::ByteReader r(frame);
  // Fields are gathered in a local, so every failure return leaves out as the caller had it.
  gimbal_reply_t g;
  r.Skip(2);
  g.board_info = r.U8();
  g.fault = r.U8();
  g.mount_byte = r.U8();
  g.calibration = r.U8();
  for (int16_t& w : g.aux_word) w = r.I16Le();
  g.roll = r.I16Le();
  g.pitch = r.I16Le();
  g.yaw = r.I16Le();
  for (int16_t& w : g.aux_angle) w = r.I16Le();
  r.U16Be();  // the CRC, already checked
  if (!r.ok()) return gimbal_reply_check::short_frame;
  out = g;
  return gimbal_reply_check::good;
}

int gimbal_calibration_result(uint8_t byte5) {
  // 0x0B has upper bits 0x08 and low bits 3, giving 3; 0x08 has an empty result and 0x13 the wrong
  // upper bits, so both give 0.
  if ((byte5 & gimbal_calibration_mask) != gimbal_calibration_mark || (byte5 & gimbal_calibration_result_mask) == 0)
    return 0;
  return byte5 & gimbal_calibration_result_mask;
}

const char* gimbal_reply_check_text(gimbal_reply_check c) {
  switch (c) {
    case gimbal_reply_check::good:
      return "good";
    case gimbal_reply_check::short_frame:
      return "short";
    case gimbal_reply_check::crc_error:
      return "crc error";
  }
  return "?";
}

}  // namespace mountd::gimbal
