/*
 * Tests splitting and writing as a pair, first on a small file whose bytes are all listed, then on
 * real encoder output. Damaged inputs are short literals or come from cutting the listed file or
 * changing one byte of it, so offsets in the expected messages count from its first byte. The
 * writer is also tried alone at its payload limit. Error texts are compared in full, so rewording
 * one in the parser means changing the table here.
 */
#include "visiond/ax/ax/jpeg.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <vector>

namespace ax {
namespace {

using Bytes = std::vector<uint8_t>;

// A hand-made file: SOI, APP0 "JFIF", a COM, SOS with a 1-byte header and a scan holding a
// stuffed FF 00, a restart marker and fill bytes, EOI, then two trailing bytes.
const Bytes kSmall = {
    0xFF, 0xD8,                                            // SOI
    0xFF, 0xE0, 0x00, 0x07, 'J',  'F',  'I',  'F',  0x00,  // APP0, length 7
    0xFF, 0xFE, 0x00, 0x04, 'h',  'i',                     // COM, length 4
    0xFF, 0xDA, 0x00, 0x03, 0x01,                          // SOS, length 3
    0x12, 0xFF, 0x00, 0x34, 0xFF, 0xD3, 0x56, 0xFF, 0xFF,  // scan
    0xFF, 0xD9,                                            // EOI
    0xAA, 0xBB,                                            // trailer
};

TEST(ParseJpeg, SplitsSegmentsAndWritesTheSameBytesBack) {
  Result<Jpeg> j = ParseJpeg(kSmall);
  ASSERT_TRUE(j.ok()) << j.error().str();
  ASSERT_EQ(j->segments.size(), 3u);
  EXPECT_EQ(j->segments[0].marker, kJpegAPP0);
  EXPECT_EQ(j->segments[0].payload, (Bytes{'J', 'F', 'I', 'F', 0}));
  EXPECT_EQ(j->segments[1].payload, (Bytes{'h', 'i'}));
  EXPECT_EQ(j->segments[2].marker, kJpegSOS);
  EXPECT_EQ(j->segments[2].payload, Bytes{0x01});
  // The scan runs through the stuffed FF 00 and the restart marker FF D3, and keeps both fill
  // bytes before the EOI. Dropping those two would break the byte comparison below.
  EXPECT_EQ(j->segments[2].scan, (Bytes{0x12, 0xFF, 0x00, 0x34, 0xFF, 0xD3, 0x56, 0xFF, 0xFF}));
  EXPECT_EQ(j->trailer, (Bytes{0xAA, 0xBB}));
  EXPECT_EQ(WriteJpeg(j.value()).value(), kSmall);
}

TEST(ParseJpeg, RefusesBytesThatAreNotJpegSegments) {
  // The COM segment starts at offset 11 with its length at 13 and its payload at 15, so cut(13)
  // loses the length and cut(15) only the payload. cut(28) stops right after the restart marker
  // inside the scan.
  auto cut = [](size_t n) { return Bytes(kSmall.begin(), kSmall.begin() + static_cast<long>(n)); };
  Bytes badLength = kSmall;
  badLength[5] = 0x01;  // APP0 length 1
  Bytes overlong = kSmall;
  overlong[4] = 0x10;  // APP0 length 4103, past the end
  Bytes noMarker = kSmall;
  noMarker[11] = 0x00;  // where the COM's FF must be
  Bytes secondSoi = kSmall;
  // Turns the COM marker FE at offset 12 into D8; a second SOI is refused even though it is a
  // valid marker code.
  secondSoi[12] = 0xD8;
  const struct {
    const char* name;
    Bytes bytes;
    const char* error;
  } cases[] = {
      {"empty", {}, "jpeg: missing SOI marker"},
      {"no SOI", {0xFF, 0xD9}, "jpeg: missing SOI marker"},
      {"SOI only", {0xFF, 0xD8}, "jpeg: data ends before the EOI marker"},
      {"cut in a length", cut(13), "jpeg: segment 0xFE at offset 11 is cut short"},
      {"cut in a payload", cut(15), "jpeg: segment 0xFE at offset 11 is cut short"},
      {"cut in the scan", cut(28), "jpeg: data ends before the EOI marker"},
      {"length below 2", badLength, "jpeg: segment 0xE0 at offset 2 has length 1"},
      {"length past the end", overlong, "jpeg: segment 0xE0 at offset 2 is cut short"},
      {"no marker", noMarker, "jpeg: no marker at offset 11"},
      {"SOI again", secondSoi, "jpeg: unexpected marker 0xD8 at offset 11"},
      {"only fill bytes", {0xFF, 0xD8, 0xFF, 0xFF}, "jpeg: data ends before the EOI marker"},
  };
  for (const auto& c : cases) {
    Result<Jpeg> j = ParseJpeg(c.bytes);
    ASSERT_FALSE(j.ok()) << c.name;
    EXPECT_EQ(j.error().str(), c.error) << c.name;
  }
}

TEST(WriteJpeg, RefusesAPayloadBeyondTheLengthField) {
  Jpeg j;
  // 65533 payload bytes plus the 2 of the length field give 65535, the largest 16-bit value. One
  // more byte would need 65536.
  j.segments.push_back({kJpegAPP1, Bytes(kJpegMaxPayload, 0), {}});
  EXPECT_TRUE(WriteJpeg(j).ok());
  j.segments[0].payload.push_back(0);
  EXPECT_FALSE(WriteJpeg(j).ok());
}

TEST(ParseJpeg, EncoderOutputRoundTripsUnchanged) {
  const int w = 48, h = 32;
  std::vector<uint8_t> rgb(static_cast<size_t>(w) * h * 3);
  for (size_t i = 0; i < rgb.size(); i++) rgb[i] = static_cast<uint8_t>(i * 7);
  tjhandle tj = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  // With a null buffer and no flags the library allocates the output itself, which is why tjFree
  // must release it, after the copy into `encoded`. A pitch of 0 means tightly packed rows.
  ASSERT_EQ(tjCompress2(tj, rgb.data(), w, 0, h, TJPF_RGB, &out, &size, TJSAMP_420, 80, 0), 0);
  Bytes encoded(out, out + size);
  tjFree(out);
  tjDestroy(tj);

  Result<Jpeg> j = ParseJpeg(encoded);
  ASSERT_TRUE(j.ok()) << j.error().str();
  EXPECT_EQ(WriteJpeg(j.value()).value(), encoded);
}

}  // namespace
}  // namespace ax
