// Start codes of Annex-B byte streams (H.264 and H.265): the one finder the encoder stand-in,
// the packet splitter of the streaming server and muxer, and the stream source's NAL scanner
// share. Pure functions over bytes; they never read outside the span they are given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/codec.h"

namespace common {

constexpr size_t kStartCodeBytes = 3;  // 00 00 01; a four-byte code is a zero byte before it

// Position of the next 00 00 01 that begins at or after `from`, or data.size() when none
// does (also when `from` is past the end).
size_t FindStartCode(std::span<const uint8_t> data, size_t from = 0);

// The nal_unit_type of a unit from its first header byte(s) (the bytes after the start code):
// H.264 byte 0 & 0x1F, H.265 (byte 0 >> 1) & 0x3F; -1 when the unit is too short (H.264 one
// byte, H.265 two). Codecs other than H.264 read as H.265.
int NalType(std::span<const uint8_t> nal, Codec codec);

}  // namespace common
