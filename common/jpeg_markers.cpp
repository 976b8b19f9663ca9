/*
 * Walks a JPEG from its start marker to its end marker, handing out one piece per Next call: a
 * marker with its payload, or the scan data that follows a start-of-scan. Payloads are views into
 * the caller's bytes, which must outlive them. Next returns false both at the end marker and on an
 * error, so the recorded error tells them apart. Either outcome is final, and only a walk that
 * reached the end marker has a trailer.
 */
#include "common/jpeg_markers.h"

namespace common {
namespace {

constexpr uint8_t kMarkerPrefix = 0xFF;
constexpr uint8_t kTEM = 0x01;
constexpr size_t kLengthBytes = 2;

bool IsRestart(uint8_t m) { return m >= 0xD0 && m <= 0xD7; }

}  // namespace

bool JpegStandaloneMarker(uint8_t marker) { return marker == kTEM || IsRestart(marker); }

// C4, C8 and CC lie in the frame header range but are not frame headers: they are Huffman tables,
// a reserved code and arithmetic conditioning.
bool JpegFrameHeaderMarker(uint8_t m) { return m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC; }

JpegWalker::JpegWalker(std::span<const uint8_t> bytes) : bytes_(bytes) {}

bool JpegWalker::Fail(JpegWalkError e, size_t offset, uint8_t marker, size_t length) {
  done_ = true;
  error_ = e;
  errorOffset_ = offset;
  errorMarker_ = marker;
  errorLength_ = length;
  return false;
}

std::span<const uint8_t> JpegWalker::trailer() const {
  if (!done_ || error_ != JpegWalkError::kNone) return {};
  return bytes_.subspan(pos_);
}

bool JpegWalker::Next(JpegPiece* piece) {
  if (done_) return false;
  const size_t n = bytes_.size();
  if (!started_) {
    started_ = true;
    if (n < 2 || bytes_[0] != kMarkerPrefix || bytes_[1] != kJpegSOI) {
      return Fail(JpegWalkError::kNoStartOfImage, 0);
    }
    pos_ = 2;
  }
  if (afterSos_) {
    // The scan ends at the FF of the next marker that is not stuffing, a restart or fill.
    afterSos_ = false;
    // Stops one byte early because a marker needs two. In FF FF D9 the first FF is skipped as fill
    // and stays in the scan's payload; the second ends it.
    for (size_t i = pos_; i + 1 < n; ++i) {
      if (bytes_[i] != kMarkerPrefix) continue;
      const uint8_t next = bytes_[i + 1];
      if (next == 0x00 || IsRestart(next) || next == kMarkerPrefix) continue;
      *piece = JpegPiece{.scan = true, .marker = 0, .offset = pos_, .payload = bytes_.subspan(pos_, i - pos_)};
      // Left on the FF, so the next call reads this marker as an ordinary piece.
      pos_ = i;
      return true;
    }
    return Fail(JpegWalkError::kScanNotEnded, pos_);
  }
  const size_t at = pos_;
  if (at >= n) return Fail(JpegWalkError::kEndsBeforeMarker, at);
  if (bytes_[at] != kMarkerPrefix) return Fail(JpegWalkError::kNoMarker, at);
  size_t i = at;
  while (i < n && bytes_[i] == kMarkerPrefix) ++i;  // fill bytes
  if (i >= n) return Fail(JpegWalkError::kEndsInMarker, at);
  const uint8_t marker = bytes_[i++];
  if (marker == 0x00 || marker == kJpegSOI) return Fail(JpegWalkError::kUnexpectedMarker, at, marker);
  if (marker == kJpegEOI) {
    // Everything after the end marker becomes the trailer.
    pos_ = i;
    done_ = true;
    return false;
  }
  std::span<const uint8_t> payload;
  if (!JpegStandaloneMarker(marker)) {
    if (n - i < kLengthBytes) return Fail(JpegWalkError::kCutShort, at, marker);
    // The big-endian length counts its own two bytes: 00 04 means two payload bytes and an advance
    // of four. Below 2 it would underflow the payload size.
    const size_t length = static_cast<size_t>(bytes_[i] << 8 | bytes_[i + 1]);
    if (length < kLengthBytes) return Fail(JpegWalkError::kBadLength, at, marker, length);
    if (n - i < length) return Fail(JpegWalkError::kCutShort, at, marker, length);
    payload = bytes_.subspan(i + kLengthBytes, length - kLengthBytes);
    i += length;
  }
  pos_ = i;
  // A file may hold several scans; each start-of-scan makes the next call look for entropy-coded
  // data.
  afterSos_ = marker == kJpegSOS;
  *piece = JpegPiece{.scan = false, .marker = marker, .offset = at, .payload = payload};
  return true;
}

}  // namespace common
