// The one walk over a JPEG file's marker segments, for the EXIF writer (which splits a file into
// its segments and writes them back) and the JPEG source (which reads the picture size from the
// frame header before decoding).
//
//   offset  size  field
//   0       2     FF D8          start of image (SOI)
//   then per segment:
//           1+    FF             (fill FF bytes may precede the marker byte)
//           1     marker         D0-D7 and 01 stand alone: no length, no payload
//           2     length         big-endian, counts itself: payload = length - 2 (0 to 65533)
//           n     payload
//           ...   after SOS (DA) the entropy-coded scan follows, up to the next marker that is
//                 not FF 00 (stuffing) or FF D0-D7 (restart)
//   last    2     FF D9          end of image (EOI); bytes after it are the trailer
//
// Every read is checked against the end of the bytes. Pure; a walker is a plain value used from
// one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace common {

constexpr uint8_t kJpegSOI = 0xD8;
constexpr uint8_t kJpegEOI = 0xD9;
constexpr uint8_t kJpegSOS = 0xDA;

// Whether `marker` stands alone (no length and no payload): TEM (01) and RST0-7 (D0-D7).
bool JpegStandaloneMarker(uint8_t marker);
// Every start-of-frame marker: baseline, extended, progressive and lossless, Huffman or
// arithmetic; C4 (DHT), C8 (JPG) and CC (DAC) are not frames.
bool JpegFrameHeaderMarker(uint8_t marker);

// One step of the walk: a marker segment, or the entropy-coded data that follows a SOS segment.
struct JpegPiece {
  bool scan = false;                 // the entropy-coded data after the SOS segment before it
  uint8_t marker = 0;                // the segment's marker (0 for a scan)
  size_t offset = 0;                 // where the piece starts: a segment's first FF, a scan's first byte
  std::span<const uint8_t> payload;  // a segment's payload without its length; a scan's bytes
};

// Why a walk ended early; kNone while it goes on and after EOI.
enum class JpegWalkError {
  kNone,
  kNoStartOfImage,    // the bytes do not begin with FF D8
  kEndsBeforeMarker,  // the data ends where the next segment must begin
  kNoMarker,          // a byte other than FF where a segment must begin
  kEndsInMarker,      // the data ends after the FF (or fill bytes) of a marker
  kUnexpectedMarker,  // FF 00 or a second SOI where a segment begins
  kCutShort,          // the length field or the payload runs past the data
  kBadLength,         // a length below 2
  kScanNotEnded,      // the scan runs to the end without a marker
};

class JpegWalker {
 public:
  explicit JpegWalker(std::span<const uint8_t> bytes);

  // The next piece; false at EOI (error() kNone) or when the walk fails (error() says why).
  bool Next(JpegPiece* piece);

  JpegWalkError error() const { return error_; }
  // Where the failing piece starts (its first FF) or where a marker was expected.
  size_t errorOffset() const { return errorOffset_; }
  // The marker of the failing segment (kUnexpectedMarker, kCutShort, kBadLength).
  uint8_t errorMarker() const { return errorMarker_; }
  // The length field read (kBadLength).
  size_t errorLength() const { return errorLength_; }
  // The bytes after EOI, once Next returned false without an error.
  std::span<const uint8_t> trailer() const;

 private:
  bool Fail(JpegWalkError e, size_t offset, uint8_t marker = 0, size_t length = 0);

  std::span<const uint8_t> bytes_;
  size_t pos_ = 0;
  bool started_ = false;
  bool afterSos_ = false;  // the next piece is the scan
  bool done_ = false;
  JpegWalkError error_ = JpegWalkError::kNone;
  size_t errorOffset_ = 0;
  uint8_t errorMarker_ = 0;
  size_t errorLength_ = 0;
};

}  // namespace common
