/*
 * Turns a byte stream into command packets. Feed hunts for the two sync bytes, gathers one frame
 * in buf_ and hands it to DecodeCommandFrame, which checks size, sync and CRC before it reads the
 * fields in wire order. The caller's packet is assigned only after the last check, so a rejected
 * frame leaves its earlier contents as they were.
 */
#include "platform/gimbal/command_parser.h"

#include "common/byte_cursor.h"
#include "common/crc16.h"

namespace gimbal_board {

bool DecodeCommandFrame(std::span<const uint8_t> frame, gbc::PktTx& out) {
  if (frame.size() < gbc::kFrameSize) return false;
  frame = frame.first(gbc::kFrameSize);
  if (frame[0] != gbc::kSync0 || frame[1] != gbc::kSync1) return false;
  // Running the CRC over the frame together with its own stored CRC leaves zero when the two
  // agree, so no separate compare is needed.
  if (common::Crc16Xmodem(frame) != 0) return false;  // CRC stored high byte first
  common::ByteReader r(frame);
  gbc::PktTx p;
  p.Sync.raw[0] = r.U8();
  p.Sync.raw[1] = r.U8();
  p.Cmd.raw = r.U8();
  p.Aux.raw = r.U8();
  for (gbc::Gbc& axis : p.Gbc) {
    axis.raw = r.U8();
    axis.OpValue = r.I16Le();
  }
  p.Uav.raw = r.U8();
  for (int16_t& a : p.Uav.Angle) a = r.I16Le();
  for (int16_t& a : p.Uav.Accel) a = r.I16Le();
  p.Cam.raw = r.U32Le();
  p.Cam.TargetAngle[0] = r.F32Le();
  p.Cam.TargetAngle[1] = r.F32Le();
  p.Crc = r.U16Be();
  if (!r.ok()) return false;
  out = p;
  return true;
}

bool CommandParser::Feed(uint8_t byte, gbc::PktTx& out) {
  switch (state_) {
    case State::kSync0:
      if (byte == gbc::kSync0) {
        buf_[0] = byte;
        len_ = 1;
        state_ = State::kSync1;
      } else {
        ++counts_.skipped;
      }
      return false;
    case State::kSync1:
      if (byte == gbc::kSync1) {
        buf_[1] = byte;
        len_ = 2;
        state_ = State::kBody;
      } else if (byte == gbc::kSync0) {
        // The state stays at kSync1 because buf_[0] already holds this same value: in A9 A9 5B the
        // second A9 pairs with the 5B.
        ++counts_.skipped;  // the earlier A9 was stray; this one may start the frame
      } else {
        counts_.skipped += 2;
        Reset();
      }
      return false;
    case State::kBody:
      if (len_ >= buf_.size()) {  // cannot happen: the frame is taken at 40 bytes
        Reset();
        return false;
      }
      buf_[len_++] = byte;
      if (len_ < buf_.size()) return false;
      // Reset rewinds only state_ and len_, so buf_ still holds the whole frame for the decode
      // below.
      Reset();
      if (DecodeCommandFrame(buf_, out)) {
        ++counts_.good;
        return true;
      }
      ++counts_.bad_crc;
      return false;
  }
  return false;
}

}  // namespace gimbal_board
