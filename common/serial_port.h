// Serial ports at device paths (/dev/ttyS3, ...): PAYLOAD_ROOT is applied inside, so a PC run
// or a test points a link at a pseudo-terminal by placing it (or a link to it) in the tree.
#pragma once

#include <string_view>

namespace common {

// Opens the port read-write, without controlling terminal, non-blocking and close-on-exec, and
// sets it raw: `baud` (9600, 19200, 38400, 57600, 115200, 230400, 460800, 921600), 8 data bits,
// no parity, 1 stop bit, no flow control, reads returning at once. Returns the descriptor, or -1
// with errno set (EINVAL for a rate not listed).
int OpenSerialPort(std::string_view path, int baud);

}  // namespace common
