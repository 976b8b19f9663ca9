// The zoom lens controller as the emulator plays it: VISCA-style commands in, position replies
// out, and a zoom motor that moves toward its target at a bounded speed. Pure: the caller gives
// the time and moves the bytes. Used from one thread.
//
// Understood commands (mountd's set, plus stop and the position inquiry):
//   81 01 04 07 02 FF / 07 03 FF    zoom tele / wide: move toward that end while they keep coming
//   81 01 04 07 00 FF               zoom stop
//   81 01 04 47 0p 0q 0r 0s FF      zoom to position pqrs / 8
//   81 09 04 47 FF                  position inquiry
//   81 01 04 AF 0a 0b 0c 0d 00 00 00 FF   AF statistic; answered with the position
//   81 01 04 08 0x FF, 38 02 FF, 05 00 FF, 01 0x FF, 49 00 00 0p 0q FF   focus, IR-cut, AE level
// Position reply: 90 50 0p 0q 0r 0s FF with pqrs = position x 8. Unknown commands get the
// syntax error 90 60 02 FF.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace lens_emu {

struct config {
  uint32_t max_steps = 1824;  // the tele end
  double speed_steps_s = 1500;
  uint32_t start = 0;
  int hold_ms = 150;  // continuous zoom keeps moving this long after its last command
};

struct model {
  explicit model(const config& c);

  config cfg;
  double pos = 0;
  double target = 0;
  int64_t last_ms = -1;
  int64_t continuous_until_ms = -1;  // -1: not zooming continuously
  int8_t focus_mode = 0;             // 1 far, -1 near, 0 automatic
  uint32_t focus_triggers = 0;
  int ir_cut = 3;  // 2 night, 3 day
  int ae_level = -1;
  uint32_t af_statistic = 0;
  std::vector<uint8_t> cmd;  // command being collected
  uint32_t dropped = 0;      // malformed commands
};

// Moves the motor up to `now_ms` (milliseconds of any steady clock).
void advance(model& m, int64_t now_ms);

// The position the lens reports now, in steps.
uint32_t position(const model& m);

// One whole command and the reply it gets (empty when none).
std::vector<uint8_t> handle_command(model& m, std::span<const uint8_t> cmd, int64_t now_ms);

// A command as it arrived and the reply it got, for the emulator's log.
struct exchange {
  std::vector<uint8_t> command;
  std::vector<uint8_t> reply;
};

// Feeds received bytes: frames commands from 81 to FF (at most 16 bytes, bytes outside a command
// skipped) and handles each one.
std::vector<exchange> receive(model& m, std::span<const uint8_t> bytes, int64_t now_ms);

std::vector<uint8_t> position_reply(uint32_t position);

std::string hex(std::span<const uint8_t> bytes);

}  // namespace lens_emu
