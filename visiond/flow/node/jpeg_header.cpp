#include "visiond/flow/node/jpeg_header.h"

#include <cstddef>

namespace node {
namespace {

constexpr uint8_t kMarkerPrefix = 0xFF;
constexpr uint8_t kSOI = 0xD8;
constexpr uint8_t kEOI = 0xD9;
constexpr uint8_t kSOS = 0xDA;
constexpr uint8_t kTEM = 0x01;
constexpr size_t kSofPayloadBytes = 6;  // precision, height, width, components

bool IsStandalone(uint8_t m) { return m == kTEM || (m >= 0xD0 && m <= 0xD7); }

// Every start-of-frame marker: baseline, extended, progressive and lossless, Huffman or
// arithmetic; C4 (DHT), C8 (JPG) and CC (DAC) are not frames.
bool IsFrameHeader(uint8_t m) { return m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC; }

uint16_t BigEndian16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

}  // namespace

ax::Result<JpegSize> ReadJpegHeader(std::span<const uint8_t> bytes) {
  const size_t n = bytes.size();
  if (n < 2 || bytes[0] != kMarkerPrefix || bytes[1] != kSOI) return ax::Error("JPEG header: no start of image");
  size_t at = 2;
  for (;;) {
    if (at >= n || bytes[at] != kMarkerPrefix) return ax::Error("JPEG header: no marker where a segment starts");
    while (at < n && bytes[at] == kMarkerPrefix) ++at;  // fill bytes
    if (at >= n) return ax::Error("JPEG header: no frame header");
    const uint8_t marker = bytes[at++];
    if (IsStandalone(marker)) continue;
    if (marker == kSOS || marker == kEOI || marker == kSOI) return ax::Error("JPEG header: no frame header");
    if (n - at < 2) return ax::Error("JPEG header: segment runs past the data");
    const size_t length = BigEndian16(&bytes[at]);
    if (length < 2 || length > n - at) return ax::Error("JPEG header: segment runs past the data");
    if (IsFrameHeader(marker)) {
      if (length - 2 < kSofPayloadBytes) return ax::Error("JPEG header: frame header too short");
      const int height = BigEndian16(&bytes[at + 3]);
      const int width = BigEndian16(&bytes[at + 5]);
      if (width == 0 || height == 0) return ax::Errorf("JPEG header: picture size %dx%d", width, height);
      if (width > kJpegMaxSide || height > kJpegMaxSide) {
        return ax::Errorf("JPEG header: picture size %dx%d above %d on a side", width, height, kJpegMaxSide);
      }
      return JpegSize{width, height};
    }
    at += length;
  }
}

}  // namespace node
