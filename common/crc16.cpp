/*
 * Computes the checksum a byte at a time from a 256-entry table built at compile time; both
 * overloads run the same loop.
 */
#include "common/crc16.h"

#include <array>

namespace common {
namespace {

constexpr uint16_t kPolynomial = 0x1021;

constexpr std::array<uint16_t, 256> MakeTable() {
  std::array<uint16_t, 256> table{};
  for (int byte = 0; byte < 256; ++byte) {
    uint16_t crc = static_cast<uint16_t>(byte << 8);
    for (int bit = 0; bit < 8; ++bit)
      crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ kPolynomial) : static_cast<uint16_t>(crc << 1);
    table[byte] = crc;
  }
  return table;
}

constexpr auto kTable = MakeTable();
// Byte 1 starts as 0x0100, reaches 0x8000 after seven shifts and is XORed only on the eighth,
// which leaves the polynomial itself.
static_assert(kTable[1] == kPolynomial);

}  // namespace

uint16_t Crc16Xmodem(std::span<const uint8_t> bytes, uint16_t crc) {
  for (uint8_t b : bytes) crc = static_cast<uint16_t>((crc << 8) ^ kTable[((crc >> 8) ^ b) & 0xFF]);
  return crc;
}

uint16_t Crc16Xmodem(const void* data, size_t size, uint16_t crc) {
  return Crc16Xmodem(std::span<const uint8_t>(static_cast<const uint8_t*>(data), size), crc);
}

}  // namespace common
