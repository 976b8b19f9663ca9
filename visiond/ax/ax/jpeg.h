// JPEG segment reader and writer: splits a JPEG file into its marker segments and writes them
// back, so a segment (the EXIF block) can be replaced or added without touching the picture.
//
//   offset  size  field
//   0       2     FF D8          start of image (SOI)
//   then per segment:
//           1+    FF (fill FF bytes may precede the marker byte)
//           1     marker         D0-D7 and 01 stand alone: no length, no payload
//           2     length         big-endian, counts itself: payload = length - 2 (0 to 65533)
//           n     payload
//           ...   after SOS (DA) the entropy-coded scan follows, up to the next marker that is
//                 not FF 00 (stuffing) or FF D0-D7 (restart)
//   last    2     FF D9          end of image (EOI); bytes after it are kept as the trailer
//
// The segments are found by the one JPEG marker walk (common/jpeg_markers.h). Pure code: no
// I/O, thread-safe.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/jpeg_markers.h"
#include "visiond/ax/ax/error.h"

namespace ax {

using common::kJpegEOI;
using common::kJpegSOI;
using common::kJpegSOS;
constexpr uint8_t kJpegAPP0 = 0xE0;
constexpr uint8_t kJpegAPP1 = 0xE1;
constexpr size_t kJpegMaxPayload = 65533;  // a 16-bit length that counts its own two bytes

struct JpegSegment {
  uint8_t marker = 0;
  std::vector<uint8_t> payload;  // without the length field
  std::vector<uint8_t> scan;     // SOS only: the entropy-coded data after the header, as read
};

struct Jpeg {
  std::vector<JpegSegment> segments;  // between SOI and EOI, in file order
  std::vector<uint8_t> trailer;       // bytes after EOI
};

// Whether `marker` stands alone (no length and no payload).
using common::JpegStandaloneMarker;

// Splits `bytes`. Fails on a missing SOI, a byte where a marker must start, a length below 2,
// a segment running past the end, or data ending before EOI.
Result<Jpeg> ParseJpeg(std::span<const uint8_t> bytes);

// Writes SOI, the segments, EOI and the trailer. Fails when a payload exceeds 65533 bytes.
Result<std::vector<uint8_t>> WriteJpeg(const Jpeg& jpeg);

}  // namespace ax
