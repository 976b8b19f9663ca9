#include "visiond/ax/ax/jpeg.h"

namespace ax {
namespace {

// Reads bytes front to back; every access is checked against the end.
class Cursor {
 public:
  explicit Cursor(std::span<const uint8_t> b) : b_(b) {}
  size_t pos() const { return pos_; }
  size_t left() const { return b_.size() - pos_; }
  bool at_end() const { return pos_ >= b_.size(); }
  uint8_t peek(size_t ahead = 0) const { return b_[pos_ + ahead]; }  // caller checks left()
  uint8_t u8() { return b_[pos_++]; }
  uint16_t be16() {
    uint16_t v = static_cast<uint16_t>(b_[pos_] << 8 | b_[pos_ + 1]);
    pos_ += 2;
    return v;
  }
  std::span<const uint8_t> take(size_t n) {
    auto s = b_.subspan(pos_, n);
    pos_ += n;
    return s;
  }

 private:
  std::span<const uint8_t> b_;
  size_t pos_ = 0;
};

// Length of the entropy-coded data at the cursor: up to the FF that starts the next marker.
// Returns false when the data runs to the end without one.
bool ScanLength(const Cursor& c, size_t& n) {
  for (size_t i = 0; i + 1 < c.left(); i++) {
    if (c.peek(i) != 0xFF) continue;
    uint8_t next = c.peek(i + 1);
    if (next == 0x00 || (next >= 0xD0 && next <= 0xD7) || next == 0xFF) continue;
    n = i;
    return true;
  }
  return false;
}

void PutBE16(std::vector<uint8_t>& out, size_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

}  // namespace

bool JpegStandaloneMarker(uint8_t marker) { return marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7); }

Result<Jpeg> ParseJpeg(std::span<const uint8_t> bytes) {
  Cursor c(bytes);
  if (c.left() < 2 || c.u8() != 0xFF || c.u8() != kJpegSOI) return Error("jpeg: missing SOI marker");
  Jpeg jpeg;
  while (true) {
    if (c.at_end()) return Error("jpeg: data ends before the EOI marker");
    size_t at = c.pos();
    if (c.u8() != 0xFF) return Errorf("jpeg: no marker at offset %zu", at);
    while (!c.at_end() && c.peek() == 0xFF) c.u8();  // fill bytes
    if (c.at_end()) return Error("jpeg: data ends before the EOI marker");
    uint8_t marker = c.u8();
    if (marker == 0x00 || marker == kJpegSOI) return Errorf("jpeg: unexpected marker 0x%02X at offset %zu", marker, at);
    if (marker == kJpegEOI) break;

    JpegSegment seg;
    seg.marker = marker;
    if (!JpegStandaloneMarker(marker)) {
      if (c.left() < 2) return Errorf("jpeg: segment 0x%02X at offset %zu is cut short", marker, at);
      size_t length = c.be16();
      if (length < 2) return Errorf("jpeg: segment 0x%02X at offset %zu has length %zu", marker, at, length);
      if (c.left() < length - 2) return Errorf("jpeg: segment 0x%02X at offset %zu is cut short", marker, at);
      auto payload = c.take(length - 2);
      seg.payload.assign(payload.begin(), payload.end());
    }
    if (marker == kJpegSOS) {
      size_t n = 0;
      if (!ScanLength(c, n)) return Error("jpeg: data ends before the EOI marker");
      auto scan = c.take(n);
      seg.scan.assign(scan.begin(), scan.end());
    }
    jpeg.segments.push_back(std::move(seg));
  }
  auto rest = c.take(c.left());
  jpeg.trailer.assign(rest.begin(), rest.end());
  return jpeg;
}

Result<std::vector<uint8_t>> WriteJpeg(const Jpeg& jpeg) {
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
