/*
 * Runs the walker over small hand-built byte strings and compares the whole walk, rendered as one
 * line of text, with an expected line. Walk renders the pieces and the final state, so one
 * comparison covers markers, payload sizes, offsets, error fields and trailer size. The second
 * test covers calls made after the walk has ended and tries both marker predicates on every byte
 * value.
 */
#include "common/jpeg_markers.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using common::JpegWalkError;

// The walk as text: "E0:3" a segment with its payload size, "scan:4" the entropy-coded data,
// then "end" or the error with its offset.
std::string Walk(const Bytes& b) {
  // The walker keeps a span over b, not a copy, so b has to outlive it.
  common::JpegWalker w(b);
  common::JpegPiece p;
  std::string out;
  char text[64];
  while (w.Next(&p)) {
    if (p.scan) {
      std::snprintf(text, sizeof text, "scan:%zu@%zu ", p.payload.size(), p.offset);
    } else {
      std::snprintf(text, sizeof text, "%02X:%zu@%zu ", p.marker, p.payload.size(), p.offset);
    }
    out += text;
  }
  if (w.error() == JpegWalkError::kNone) {
    std::snprintf(text, sizeof text, "end+%zu", w.trailer().size());
  } else {
    // The error is printed as its number in the enum: kNoStartOfImage is 1, kScanNotEnded is 8.
    // Reordering JpegWalkError therefore changes the expected texts below.
    std::snprintf(text, sizeof text, "error %d@%zu m%02X l%zu", static_cast<int>(w.error()), w.errorOffset(),
                  w.errorMarker(), w.errorLength());
  }
  return out + text;
}

TEST(JpegWalker, WalksSegmentsScansAndTheTrailerAndStopsAtEveryKindOfDamage) {
  // In the first case the APP0 length 5 counts itself and leaves 3 payload bytes, so that segment
  // fills offsets 2 to 8 and SOS starts at 9. Its length 3 leaves 1 byte, the scan starts at 14,
  // and its 6 bytes run up to the FF D9 at 20.
  const struct {
    const char* what;
    Bytes bytes;
    std::string want;
  } cases[] = {
      // Written by hand: SOI, APP0 with 3 payload bytes, SOS with 1, a scan with stuffing and a
      // restart, EOI, two trailer bytes.
      {"whole file",
       {0xFF, 0xD8, 0xFF, 0xE0, 0,    5,    1,    2,    3,    0xFF, 0xDA, 0,
        3,    9,    0x11, 0xFF, 0x00, 0xFF, 0xD0, 0x22, 0xFF, 0xD9, 0xAA, 0xBB},
       "E0:3@2 DA:1@9 scan:6@14 end+2"},
      {"fill bytes and a standalone marker",
       {0xFF, 0xD8, 0xFF, 0xFF, 0xFF, 0x01, 0xFF, 0xC0, 0, 2, 0xFF, 0xD9},
       "01:0@2 C0:0@6 end+0"},
      {"empty payload", {0xFF, 0xD8, 0xFF, 0xFE, 0, 2, 0xFF, 0xD9}, "FE:0@2 end+0"},
      {"no SOI", {0xFF, 0xD9}, "error 1@0 m00 l0"},
      {"too short for SOI", {0xFF}, "error 1@0 m00 l0"},
      {"ends after SOI", {0xFF, 0xD8}, "error 2@2 m00 l0"},
      {"no marker", {0xFF, 0xD8, 0x12}, "error 3@2 m00 l0"},
      {"ends in fill bytes", {0xFF, 0xD8, 0xFF, 0xFF}, "error 4@2 m00 l0"},
      {"stuffing where a segment begins", {0xFF, 0xD8, 0xFF, 0x00}, "error 5@2 m00 l0"},
      {"second SOI", {0xFF, 0xD8, 0xFF, 0xD8}, "error 5@2 mD8 l0"},
      {"length cut off", {0xFF, 0xD8, 0xFF, 0xE1, 0}, "error 6@2 mE1 l0"},
      {"payload cut short", {0xFF, 0xD8, 0xFF, 0xE1, 0, 9, 1, 2}, "error 6@2 mE1 l9"},
      {"length below two", {0xFF, 0xD8, 0xFF, 0xDB, 0, 1}, "error 7@2 mDB l1"},
      {"scan without end", {0xFF, 0xD8, 0xFF, 0xDA, 0, 2, 1, 2, 0xFF, 0x00}, "DA:0@2 error 8@6 m00 l0"},
  };
  for (const auto& c : cases) EXPECT_EQ(Walk(c.bytes), c.want) << c.what;
}

TEST(JpegWalker, StopsForGoodOnceDoneAndNamesTheMarkers) {
  const Bytes b = {0xFF, 0xD8, 0xFF, 0xD9};
  common::JpegWalker w(b);
  common::JpegPiece p;
  EXPECT_FALSE(w.Next(&p));
  // A finished walk must keep answering false and must not turn into an error on a further call.
  EXPECT_FALSE(w.Next(&p));
  EXPECT_EQ(w.error(), JpegWalkError::kNone);
  // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would not end.
  for (int m = 0; m < 256; ++m) {
    const auto u = static_cast<uint8_t>(m);
    EXPECT_EQ(common::JpegStandaloneMarker(u), m == 0x01 || (m >= 0xD0 && m <= 0xD7)) << m;
    EXPECT_EQ(common::JpegFrameHeaderMarker(u), m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC) << m;
  }
}

}  // namespace
