// SBUS receiver control: direct SBUS frames (mux port 3) and the flight controller's
// RC_CHANNELS as the second source become rate demands and switch actions.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "mountd/core/payload.h"

namespace mountd::sbus {

constexpr int16_t sbus_value_none = 0x7FFF;
constexpr int16_t rc_value_none = 10000;
constexpr int sbus_switch_count = 9;

// One port-3 payload. Called on the serial link's thread.
void sbus_data_decode(const uint8_t* payload, size_t length);

// The channels of one RC_CHANNELS message: the values in microseconds and how many of them the
// flight controller fills.
struct rc_channels_t {
  std::array<uint16_t, core::sbus_channels> chan{};
  uint8_t count = 0;
};

// One RC_CHANNELS message. Called on the serial link's thread (the MAVLink dispatcher).
void sbus_rc_channels(const rc_channels_t& rc);

// The 45 ms loss watch of both sources, then sbus_control runs. MAVLink housekeeping thread.
void sbus_loss_watch();

// The switches: filter, position, action. MAVLink housekeeping thread.
void sbus_control();

// Dead band of a centred value: 0 within +-49, else moved 50 toward 0.
int16_t sbus_dead_band(int c);

// Puts the SBUS state (not sbus_status) back to its start (tests).
void reset_sbus();

}  // namespace mountd::sbus
