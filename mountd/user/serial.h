// The user private protocol's serial carrier: port 0 of the mux line. Port-0 payloads reach the
// frame parser on the mux link's thread; every good frame is executed (protocol.h) and answered
// in a mux frame of port 0.
#pragma once

#include <cstddef>
#include <cstdint>

namespace mountd::user {

// Feeds one port-0 payload to the user private frame parser, whose state lives between calls.
// Called on the mux link's thread only.
void user_private_port0(const uint8_t* data, size_t length);

// Puts the parser back to hunting (the line's start, tests).
void reset_user_private_port0();

// Executes one good frame of the serial carrier and sends the reply back in a mux frame of
// port 0.
void user_private_control(const uint8_t* frame, size_t length);

}  // namespace mountd::user
