/*
 * Splits a JPEG into segments and joins them again, so that one segment can be changed without
 * touching the picture data. ParseJpeg copies what common::JpegWalker finds, and WriteJpeg puts it
 * back in the same order. SOI and EOI are not kept as segments; the writer adds them itself.
 */
#include "visiond/ax/ax/jpeg.h"

namespace ax {
namespace {

// Keeps the low 16 bits, so the caller has to check the range first.
void PutBE16(std::vector<uint8_t>& out, size_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

Error WalkError(const common::JpegWalker& w) {
  switch (w.error()) {
    case common::JpegWalkError::kNoStartOfImage:
      return Error("jpeg: missing SOI marker");
    case common::JpegWalkError::kNoMarker:
      return Errorf("jpeg: no marker at offset %zu", w.errorOffset());
    case common::JpegWalkError::kUnexpectedMarker:
      return Errorf("jpeg: unexpected marker 0x%02X at offset %zu", w.errorMarker(), w.errorOffset());
    case common::JpegWalkError::kCutShort:
      return Errorf("jpeg: segment 0x%02X at offset %zu is cut short", w.errorMarker(), w.errorOffset());
    case common::JpegWalkError::kBadLength:
      return Errorf("jpeg: segment 0x%02X at offset %zu has length %zu", w.errorMarker(), w.errorOffset(),
                    w.errorLength());
    case common::JpegWalkError::kNone:
    case common::JpegWalkError::kEndsBeforeMarker:
    case common::JpegWalkError::kEndsInMarker:
    case common::JpegWalkError::kScanNotEnded:
      break;
  }
  return Error("jpeg: data ends before the EOI marker");
}

}  // namespace

Result<Jpeg> ParseJpeg(std::span<const uint8_t> bytes) {
  common::JpegWalker walker(bytes);
  common::JpegPiece piece;
  Jpeg jpeg;
  while (walker.Next(&piece)) {
    if (piece.scan) {
      // Entropy-coded data has no marker of its own, so it is stored with the segment before it.
      jpeg.segments.back().scan.assign(piece.payload.begin(), piece.payload.end());  // follows its SOS
      continue;
    }
    JpegSegment seg;
    seg.marker = piece.marker;
    seg.payload.assign(piece.payload.begin(), piece.payload.end());
    jpeg.segments.push_back(std::move(seg));
  }
  // Next also returns false on an error, so the end of the loop alone does not mean success.
  if (walker.error() != common::JpegWalkError::kNone) return WalkError(walker);
  const std::span<const uint8_t> rest = walker.trailer();
  jpeg.trailer.assign(rest.begin(), rest.end());
  return jpeg;
}

Result<std::vector<uint8_t>> WriteJpeg(const Jpeg& jpeg) {
  // Two bytes each for SOI and EOI. Below, each segment counts four for marker and length,
  // slightly too many for standalone markers, which is harmless in a reserve.
  size_t total = 4 + jpeg.trailer.size();
  for (const JpegSegment& s : jpeg.segments) total += 4 + s.payload.size() + s.scan.size();
  std::vector<uint8_t> out;
  out.reserve(total);
  out.push_back(0xFF);
  out.push_back(kJpegSOI);
  for (const JpegSegment& s : jpeg.segments) {
    out.push_back(0xFF);
    out.push_back(s.marker);
    if (!JpegStandaloneMarker(s.marker)) {
      if (s.payload.size() > kJpegMaxPayload) {
        return Errorf("jpeg: segment 0x%02X of %zu bytes does not fit", s.marker, s.payload.size());
      }
      // The length field counts its own two bytes: a payload of 14 is written as 00 10.
      PutBE16(out, s.payload.size() + 2);
      out.insert(out.end(), s.payload.begin(), s.payload.end());
    }
    out.insert(out.end(), s.scan.begin(), s.scan.end());
  }
  out.push_back(0xFF);
  out.push_back(kJpegEOI);
  out.insert(out.end(), jpeg.trailer.begin(), jpeg.trailer.end());
  return out;
}

}  // namespace ax
