// Frames of the laser rangefinder on port 2 of the mux line (device 0x30). Pure: bytes in,
// messages out; no descriptors, clocks or threads.
//
// Request (mountd to rangefinder, the mux payload, n bytes):
//   offset  size   field
//   0       1      10
//   1       n-2    request bytes (table below)
//   n-1     1      two's complement of the 8-bit sum of bytes 1 .. n-2 (bytes 1 .. n-1 sum to 0)
//
//   request bytes    meaning
//   9E 92 00 00 01   configuration
//   BE 92            configuration query
//   83 40            switch on
//   84               switch off
//   C0               poll while the laser is off
//   (none)           an unknown switch request: a frame without command bytes
//
// Reply (rangefinder to mountd, the mux payload, 3 <= n <= 64 bytes):
//   offset  size   field
//   0       1      not examined (5A seen)
//   1       1      reply type: 01 measurement, 21 configuration state
//   2       1      not examined
//   3       n-4    data; measurement: bytes 3-4 big-endian distance in 0.1 m, or 80/81 in
//                  byte 3 for no target; configuration: bit 4 of byte 3 set when done
//   n-1     1      check: the 8-bit sum of bytes 1 .. n-2 plus this byte is exactly 256
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace mountd::rangefinder {

constexpr uint8_t range_request_head = 0x10;
constexpr size_t range_request_max = 8;  // head, five bytes of the configuration, check
constexpr size_t range_reply_min = 3;
constexpr size_t range_reply_max = 64;

enum class range_request_kind : uint8_t { configure, query, switch_on, switch_off, poll, empty };

// One request payload, ready for a mux frame.
struct range_request {
  std::array<uint8_t, range_request_max> bytes{};
  size_t size = 0;
  std::span<const uint8_t> payload() const { return std::span<const uint8_t>(bytes.data(), size); }
};

// Builds the request payload of that kind. Pure.
range_request range_build_request(range_request_kind kind);

constexpr uint8_t range_reply_measurement = 0x01;
constexpr uint8_t range_reply_config = 0x21;

// What a good reply says; a field the reply is too short to carry stays absent.
struct range_reply {
  uint8_t type = 0;
  std::optional<uint8_t> byte3;      // first data byte
  std::optional<uint16_t> distance;  // bytes 3-4, 0.1 m
};

// Checks one reply payload: nullopt when its size is outside 3 .. 64 or its check fails. Pure.
std::optional<range_reply> range_parse_reply(std::span<const uint8_t> payload);

}  // namespace mountd::rangefinder
