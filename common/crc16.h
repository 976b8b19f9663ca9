// CRC-16/XMODEM: polynomial 0x1021, initial value 0, not reflected, no final XOR.
// The frames of the gimbal, serial, user and wf links store it big-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace common {

// CRC of the bytes, continuing from `crc` (0 starts a new check). Pure; thread-safe.
uint16_t Crc16Xmodem(std::span<const uint8_t> bytes, uint16_t crc = 0);
uint16_t Crc16Xmodem(const void* data, size_t size, uint16_t crc = 0);

}  // namespace common
