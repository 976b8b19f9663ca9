/*
 * Finds the picture size in a JPEG's header bytes without decoding the picture. ReadJpegHeader
 * steps the walker from segment to segment until a frame header turns up, then checks that
 * header's length and the size in it. If the walk ends without one, WalkError turns the walker's
 * reason into the caller's message.
 */
#include "visiond/flow/node/jpeg_header.h"

#include <cstddef>

#include "common/jpeg_markers.h"

namespace node {
namespace {

constexpr size_t kSofPayloadBytes = 6;  // precision, height, width, components

// The high byte comes first: 07 80 gives 7 * 256 + 128 = 1920.
uint16_t BigEndian16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

ax::Error WalkError(common::JpegWalkError e) {
  switch (e) {
    case common::JpegWalkError::kNoStartOfImage:
      return ax::Error("JPEG header: no start of image");
    case common::JpegWalkError::kEndsBeforeMarker:
    case common::JpegWalkError::kNoMarker:
      return ax::Error("JPEG header: no marker where a segment starts");
    case common::JpegWalkError::kCutShort:
    case common::JpegWalkError::kBadLength:
      return ax::Error("JPEG header: segment runs past the data");
    default:  // the end of the image, or a marker no header may hold
      return ax::Error("JPEG header: no frame header");
  }
}

}  // namespace

ax::Result<JpegSize> ReadJpegHeader(std::span<const uint8_t> bytes) {
  common::JpegWalker walk(bytes);
  common::JpegPiece piece;
  while (walk.Next(&piece)) {
    if (piece.marker == common::kJpegSOS) break;  // a scan before any frame header
    if (!common::JpegFrameHeaderMarker(piece.marker)) continue;
    // Has to come before the reads below, which index payload bytes 1 to 4.
    if (piece.payload.size() < kSofPayloadBytes) return ax::Error("JPEG header: frame header too short");
    const int height = BigEndian16(&piece.payload[1]);
    const int width = BigEndian16(&piece.payload[3]);
    if (width == 0 || height == 0) return ax::Errorf("JPEG header: picture size %dx%d", width, height);
    if (width > kJpegMaxSide || height > kJpegMaxSide) {
      return ax::Errorf("JPEG header: picture size %dx%d above %d on a side", width, height, kJpegMaxSide);
    }
    return JpegSize{width, height};
  }
  return WalkError(walk.error());
}

}  // namespace node
