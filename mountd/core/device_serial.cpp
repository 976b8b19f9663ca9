/*
 * Reads the chip id from a small text file and keeps its 16 digits as ASCII characters in sn,
 * which stays as it was when the file is missing or holds no match.
 */
#include "mountd/core/device_serial.h"

#include <optional>
#include <string>

#include "common/device_file.h"

namespace mountd::core {

std::array<uint8_t, 16> sn{};

namespace {

constexpr size_t uid_read_max = 4096;

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

bool parse_chip_uid(std::string_view text, std::array<uint8_t, 16>& serial) {
  constexpr size_t digits = 16;
  for (size_t pos = text.find("0x"); pos != std::string_view::npos; pos = text.find("0x", pos + 1)) {
    size_t start = pos + 2, end = start;
    while (end < text.size() && is_hex_digit(text[end])) ++end;
    // A longer run is refused as a whole: 17 digits do not yield their first 16.
    if (end - start != digits) continue;
    for (size_t i = 0; i < digits; ++i) {
      char c = text[start + i];
      serial[i] = static_cast<uint8_t>(c >= 'a' && c <= 'f' ? c - 'a' + 'A' : c);
    }
    return true;
  }
  return false;
}

bool read_device_serial() {
  std::optional<std::string> text = common::ReadDeviceFile(uid_path, uid_read_max);
  return text && parse_chip_uid(*text, sn);
}

}  // namespace mountd::core
