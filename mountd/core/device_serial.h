// The device serial: the 16 hexadecimal digits of the chip's unique id, which the wf device info
// carries. Read once by start-up.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace mountd::core {

constexpr const char* uid_path = "/proc/ax_proc/uid";

// The 16-byte device serial, as upper-case text. Written by start-up before any thread;
// read-only afterwards.
extern std::array<uint8_t, 16> sn;

// The serial from a uid text: the first "0x" followed by exactly 16 hexadecimal digits.
bool parse_chip_uid(std::string_view text, std::array<uint8_t, 16>& serial);

// Reads /proc/ax_proc/uid into sn; false when it cannot be read or holds no id.
bool read_device_serial();

}  // namespace mountd::core
