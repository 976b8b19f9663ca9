// The user private protocol's executor: every good request frame, from any carrier (serial port
// 0, UDP 2337, TCP 2332), writes the shared records and is answered on its carrier.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "mountd/user/frame.h"

namespace mountd::user {

constexpr uint16_t demand_none = 0x7FFF;
constexpr uint8_t refused_bit = 128;  // echo of a refused command: code + 128
constexpr int zone_min_hours = -12;
constexpr int zone_max_hours = 14;

struct user_reply {
  std::array<uint8_t, user_reply_max> bytes{};
  size_t size = 0;
  std::span<const uint8_t> view() const { return {bytes.data(), size}; }
};

// Executes one good frame (as the frame parser gives it) and returns its reply; each carrier
// answers it on its own line or socket (serial.h, carriers.h). Thread-safe: the remembered state
// is kept under one lock, the shared records under their own guards; no socket or device is
// touched.
user_reply user_private_execute(std::span<const uint8_t> frame);

// The zoom-to-value request of command 37 (the int16 at byte 71).
void user_set_zoom(const user_request& request);

// The MAVLink side forgets the user's demand words when its demand age runs out.
void user_forget_demands();

// Whether MAVLink's own attitude and position are valid: those then win over the user
// protocol's. Until the MAVLink link hands its checks over, both read false. Thread-safe: the
// hand-over may meet the carrier threads' calls.
bool mavlink_attitude_valid();
bool mavlink_position_valid();
void set_mavlink_validity(bool (*attitude)(), bool (*position)());

// Puts the remembered state back to its start values (tests).
void reset_user_private();

}  // namespace mountd::user
