// The zoom lens's serial frames, VISCA-style: commands 81 ... FF to the lens, messages 90 ... FF
// back. Pure code: bytes in, messages out, no port, clock or thread. Each parser is used from one
// thread.
//
// Commands (0x nibble bytes carry 4 bits each):
//   zoom tele         81 01 04 07 02 FF
//   zoom wide         81 01 04 07 03 FF
//   zoom to position  81 01 04 47 0p 0q 0r 0s FF       pqrs: position x 8, high nibble first
//   focus far / near  81 01 04 08 02 FF / 81 01 04 08 03 FF
//   automatic focus   81 01 04 38 02 FF
//   focus trigger     81 01 04 05 00 FF
//   IR-cut filter     81 01 04 01 0x FF                x: 2 night, 3 day
//   AE level          81 01 04 49 00 00 0p 0q FF       pq: level, high nibble first
//   AF statistic      81 01 04 AF 0a 0b 0c 0d 00 00 00 FF   abcd: AF value / 32768, 16 bits
//
// Position reply, 7 bytes:
//   offset size  meaning
//   0      1     0x90, the lens's address
//   1      1     0x50, 0x51 or 0x52: the reply kind
//   2      4     0p 0q 0r 0s: position x 8, high nibble first (each byte 00..0F)
//   6      1     0xFF terminator
// Other lens messages (acknowledge 90 4x FF, completion 90 5x FF, error 90 6x yy FF) are framed
// the same way and carry nothing mountd uses.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace mountd::lens {

constexpr size_t lens_cmd_max = 12;  // the AF statistic, the longest command
constexpr size_t lens_msg_max = 16;  // longest lens message kept before it counts as garbled
constexpr uint8_t lens_msg_start = 0x90;
constexpr uint8_t lens_terminator = 0xFF;

// The bytes of the commands above: 81 01 04, the command's id, its arguments, FF.
constexpr std::array<uint8_t, 3> lens_cmd_head = {0x81, 0x01, 0x04};
constexpr uint8_t lens_id_zoom = 0x07;  // argument 02 tele, 03 wide
constexpr uint8_t lens_id_zoom_to = 0x47;
constexpr uint8_t lens_id_focus = 0x08;       // argument 02 far, 03 near
constexpr uint8_t lens_id_focus_mode = 0x38;  // argument 02 automatic
constexpr uint8_t lens_id_focus_trigger = 0x05;
constexpr uint8_t lens_id_ir_cut = 0x01;  // argument 02 night, 03 day
constexpr uint8_t lens_id_ae_level = 0x49;
constexpr uint8_t lens_id_af_statistic = 0xAF;
constexpr uint8_t lens_arg_tele = 0x02, lens_arg_wide = 0x03;
constexpr uint8_t lens_arg_far = 0x02, lens_arg_near = 0x03, lens_arg_auto = 0x02;
constexpr uint8_t lens_arg_night = 0x02, lens_arg_day = 0x03;
constexpr uint32_t lens_position_scale = 8;  // the lens takes positions x 8
constexpr uint32_t lens_af_divisor = 32768;  // and the AF statistic / 32768

// The second byte of a lens message: its kind in the high nibble. Position replies are 90 5x
// with x = 0, 1 or 2.
constexpr uint8_t lens_kind_mask = 0xF0;
constexpr uint8_t lens_kind_ack = 0x40;
constexpr uint8_t lens_kind_completion = 0x50;
constexpr uint8_t lens_kind_error = 0x60;
constexpr uint8_t lens_position_kind_first = 0x50;
constexpr uint8_t lens_position_kind_last = 0x52;

// One command, at most lens_cmd_max bytes; empty when size is 0.
struct lens_cmd {
  std::array<uint8_t, lens_cmd_max> bytes{};
  size_t size = 0;
  std::span<const uint8_t> view() const { return {bytes.data(), size}; }
  bool empty() const { return size == 0; }
};

lens_cmd lens_zoom_tele();
lens_cmd lens_zoom_wide();
// Position in lens steps; the lens takes it times 8 in 16 bits.
lens_cmd lens_zoom_to(uint16_t position);
// Far for a positive direction, near for a negative one, automatic focus for 0.
lens_cmd lens_focus(int8_t dir);
lens_cmd lens_focus_trigger();
lens_cmd lens_ir_cut(bool night);
lens_cmd lens_ae_level(uint8_t level);
lens_cmd lens_af_statistic(uint32_t af_value);

// "81 01 04 07 02 FF": bytes as upper-case hexadecimal pairs separated by blanks.
std::string lens_hex(std::span<const uint8_t> bytes);

// A decoded position reply.
struct lens_reply {
  uint8_t kind = 0;       // the second byte: 0x50, 0x51 or 0x52
  uint16_t position = 0;  // lens steps
};

enum class lens_msg {
  none,      // the byte did not end a message
  position,  // a position reply, decoded
  other,     // a well-formed message mountd does not use
  garbled,   // a message cut short, overlong or with bad fields: dropped
};

// Classifies one whole message from 0x90 through 0xFF and decodes a position reply. Every length
// is checked before a field is read.
lens_msg lens_decode_msg(std::span<const uint8_t> msg, lens_reply& out);

// Frames lens messages by their start and terminator bytes. A message is collected from 0x90 up
// to 0xFF; a new 0x90 before the terminator, or no terminator within lens_msg_max bytes, drops
// what was collected as garbled. Bytes outside a message are skipped and counted.
struct lens_reply_parser {
  std::array<uint8_t, lens_msg_max> buf{};
  size_t len = 0;
  uint32_t garbled = 0;  // messages dropped
  uint32_t skipped = 0;  // bytes outside any message
  uint32_t other = 0;    // well-formed messages without a position
};

// Feeds one byte; returns what a message ended by this byte was (none when none ended).
lens_msg lens_parse_byte(lens_reply_parser& p, uint8_t byte, lens_reply& out);

}  // namespace mountd::lens
