// The device clock. The payload keeps local time in its system clock; on a PC the programs must
// not move the machine's clock, so PAYLOAD_CLOCK=virtual keeps the offset inside the process.
#pragma once

#include <cstdint>

namespace common {

// Sets the device clock to `seconds` since the epoch (negative values are allowed: a zone west
// of Greenwich moves the epoch back). With PAYLOAD_CLOCK=virtual the machine's clock is left
// alone: the offset is kept in this process and the request is logged. Returns 0, or the errno
// value of the failed clock call. Thread-safe.
int SetClock(int64_t seconds);

// The device clock in seconds since the epoch: the machine's clock plus the virtual offset.
// Thread-safe.
int64_t ClockNow();

// Forgets the virtual offset (tests).
void ResetVirtualClock();

}  // namespace common
