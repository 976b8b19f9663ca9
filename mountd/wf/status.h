// The device's wf messages filled from the shared records, at the moment of the call. Used by
// the status broadcast and by the wf answers; each record is read under its own guard.
#pragma once

#include "protocols/wf/wf_messages.h"

namespace mountd::wf {

// Device info: serial, model code, gimbal board byte, clock state, own address, stream text.
::wf::device_info_msg wf_device_info();

// Gimbal status. The broadcast marks P50 with 10 and leaves P13 bits 2-7 zero; an answer has
// P50 0 and puts the low two bits of the whole-metre distance into P13 bits 6-7, with bit 6
// copied into bits 2-5.
::wf::gimbal_status_msg wf_gimbal_status(bool broadcast);

// System status: CPU temperature, SD card free space, recording time.
::wf::system_status_msg wf_system_status();

// Aircraft status: link byte, attitude, the current SBUS channel set, the aircraft rates.
::wf::aircraft_status_msg wf_aircraft_status();

// Stream address: own address and stream text.
::wf::stream_address_msg wf_stream_address();

// Settings: SBUS map and reverse flags, address, prefix, gateway and, except for the serial
// twin's answer, the zoom limits.
::wf::settings_msg wf_settings(bool serial_twin);

// The clock state of device info: waiting while clock settings from the aircraft's time are
// still allowed, else by the aircraft link byte.
::wf::clock_state wf_clock_state(uint8_t clock_sets_left, uint8_t aircraft_link);

}  // namespace mountd::wf
