/*
 * Models the lens as a position that chases a target over time. receive cuts the byte stream into
 * commands and passes each to handle_command, which first calls advance to bring the motor up to
 * date and then changes the target or a setting, or builds a reply. All state, including a
 * half-received command, lives in the model, so a command may be split across calls.
 */
#include "platform/lens/lens_model.h"

#include <algorithm>
#include <cmath>

namespace lens_emu {
namespace {

constexpr size_t command_max = 16;
constexpr uint8_t command_start = 0x81;
constexpr uint8_t terminator = 0xFF;

bool nibbles(std::span<const uint8_t> b) {
  return std::all_of(b.begin(), b.end(), [](uint8_t x) { return x <= 0x0F; });
}

uint32_t nibble_value(std::span<const uint8_t> b) {
  uint32_t v = 0;
  for (uint8_t x : b) v = v << 4 | x;
  return v;
}

// The size is compared first, so std::equal cannot read past a short command as long as `head` is
// no longer than `size`.
bool starts(std::span<const uint8_t> c, std::initializer_list<uint8_t> head, size_t size) {
  return c.size() == size && std::equal(head.begin(), head.end(), c.begin());
}

}  // namespace

model::model(const config& c) : cfg(c) {
  pos = std::min<double>(c.start, c.max_steps);
  target = pos;
}

void advance(model& m, int64_t now_ms) {
  // The first call only starts the clock: the elapsed time is zero and nothing moves.
  if (m.last_ms < 0) m.last_ms = now_ms;
  const double dt = static_cast<double>(now_ms - m.last_ms) / 1000.0;
  m.last_ms = now_ms;
  if (dt > 0) {
    const double step = m.cfg.speed_steps_s * dt;
    // Landing on the target when it is within one step prevents overshoot, after which the motor
    // would swing back and forth around it.
    if (std::fabs(m.target - m.pos) <= step)
      m.pos = m.target;
    else
      m.pos += m.target > m.pos ? step : -step;
  }
  // Checked after the move, so the motor stops where this call has brought it.
  if (m.continuous_until_ms >= 0 && now_ms >= m.continuous_until_ms) {
    m.continuous_until_ms = -1;
    m.target = m.pos;
  }
}

uint32_t position(const model& m) { return static_cast<uint32_t>(std::lround(m.pos)); }

std::vector<uint8_t> position_reply(uint32_t p) {
  // For example, 1824 x 8 = 14592 = 0x3900, sent as 03 09 00 00.
  const uint32_t v = (p * 8) & 0xFFFF;
  return {0x90, 0x50, uint8_t(v >> 12 & 0xF), uint8_t(v >> 8 & 0xF), uint8_t(v >> 4 & 0xF), uint8_t(v & 0xF), 0xFF};
}

std::vector<uint8_t> handle_command(model& m, std::span<const uint8_t> c, int64_t now_ms) {
  advance(m, now_ms);
  const std::vector<uint8_t> syntax_error = {0x90, 0x60, 0x02, 0xFF};
  if (starts(c, {0x81, 0x01, 0x04, 0x07}, 6)) {
    if (c[4] == 0x02 || c[4] == 0x03) {
      m.target = c[4] == 0x02 ? m.cfg.max_steps : 0;
      // Each repeat pushes the deadline out again, which is what keeps the motor moving.
      m.continuous_until_ms = now_ms + m.cfg.hold_ms;
    } else if (c[4] == 0x00) {
      m.target = m.pos;
      m.continuous_until_ms = -1;
    } else {
      return syntax_error;
    }
    return {};
  }
  if (starts(c, {0x81, 0x01, 0x04, 0x47}, 9) && nibbles(c.subspan(4, 4))) {
    // Whole-number division drops the remainder, and values past the end are held there: 0xFFFF /
    // 8 = 8191 becomes 1824 with the default max_steps.
    m.target = std::min<double>(nibble_value(c.subspan(4, 4)) / 8, m.cfg.max_steps);
    m.continuous_until_ms = -1;
    return {};
  }
  if (starts(c, {0x81, 0x09, 0x04, 0x47}, 5)) return position_reply(position(m));
  if (starts(c, {0x81, 0x01, 0x04, 0xAF}, 12) && nibbles(c.subspan(4, 4))) {
    m.af_statistic = nibble_value(c.subspan(4, 4));
    return position_reply(position(m));
  }
  if (starts(c, {0x81, 0x01, 0x04, 0x08}, 6) && (c[4] == 0x02 || c[4] == 0x03)) {
    m.focus_mode = c[4] == 0x02 ? 1 : -1;
    return {};
  }
  if (starts(c, {0x81, 0x01, 0x04, 0x38, 0x02}, 6)) {
    m.focus_mode = 0;
    return {};
  }
  if (starts(c, {0x81, 0x01, 0x04, 0x05, 0x00}, 6)) {
    ++m.focus_triggers;
    return {};
  }
  if (starts(c, {0x81, 0x01, 0x04, 0x01}, 6) && (c[4] == 0x02 || c[4] == 0x03)) {
    m.ir_cut = c[4];
    return {};
  }
  if (starts(c, {0x81, 0x01, 0x04, 0x49, 0x00, 0x00}, 9) && nibbles(c.subspan(6, 2))) {
    m.ae_level = static_cast<int>(nibble_value(c.subspan(6, 2)));
    return {};
  }
  // Also reached by known commands whose length or arguments do not fit, since those tests fall
  // through.
  ++m.dropped;
  return syntax_error;
}

std::vector<exchange> receive(model& m, std::span<const uint8_t> bytes, int64_t now_ms) {
  std::vector<exchange> out;
  for (uint8_t b : bytes) {
    if (m.cmd.empty() && b != command_start) continue;
    if (b == command_start && !m.cmd.empty()) ++m.dropped;  // cut short: start again
    if (b == command_start) m.cmd.clear();
    m.cmd.push_back(b);
    if (b == terminator) {
      exchange e{m.cmd, handle_command(m, m.cmd, now_ms)};
      out.push_back(std::move(e));
      m.cmd.clear();
    } else if (m.cmd.size() >= command_max) {
      ++m.dropped;
      m.cmd.clear();
    }
  }
  return out;
}

std::string hex(std::span<const uint8_t> bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string s;
  for (uint8_t b : bytes) {
    if (!s.empty()) s.push_back(' ');
    s.push_back(digits[b >> 4]);
    s.push_back(digits[b & 0xF]);
  }
  return s;
}

}  // namespace lens_emu
