/*
 * Checks the CRC, the frame builder and the receive parser against fixed values and a second CRC
 * implementation. Parser tests join frames from the test kit into a stream, add noise or damage,
 * and pass it through feed_in_pieces, which imitates reads ending at chosen offsets. What the sink
 * collected is then compared with the expected ports and payloads, in order, and in the case table
 * with the parser's counters too.
 */
#include "mountd/mux/frame.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "common/crc16.h"
#include "testing/mux_line.h"

using namespace mountd::mux;

namespace {

using bytes = std::vector<uint8_t>;

// Received-form frames (A5 C3) from the test kit, whose CRC is common's table code, so the
// parser is checked against a second implementation.
using testkit::MuxLineFrame;

struct delivered {
  uint8_t port;
  bytes payload;
  bool operator==(const delivered&) const = default;
};

// Cuts are ascending offsets from the start of the stream, not piece lengths. For a 31-byte
// stream, {7} gives reads of 7 and 24 bytes; with no cuts the whole stream is one read.
std::vector<delivered> feed_in_pieces(mux_parser& p, const bytes& stream, const std::vector<size_t>& cuts) {
  std::vector<delivered> out;
  size_t at = 0;
  auto sink = [&](uint8_t port, std::span<const uint8_t> payload) {
    // The payload span points into the parser's buffer, which later bytes overwrite, so its bytes
    // are copied at once.
    out.push_back({port, bytes(payload.begin(), payload.end())});
  };
  for (size_t cut : cuts) {
    p.feed(std::span<const uint8_t>(stream.data() + at, cut - at), sink);
    at = cut;
  }
  p.feed(std::span<const uint8_t>(stream.data() + at, stream.size() - at), sink);
  return out;
}

TEST(MuxCrc, TheCheckValueOfTheNineDigitsIs31C3) {
  const std::string digits = "123456789";
  EXPECT_EQ(CalculateCrc16(reinterpret_cast<const uint8_t*>(digits.data()), digits.size()), 0x31C3);
}

TEST(MuxCrc, TheNibbleTableAgreesWithTheByteTableOnRandomInputsAndIsZeroOverItsOwnFrame) {
  // A fixed seed gives the same inputs on each run; sizes range from 0 to 599.
  std::mt19937 rng(7);
  for (int round = 0; round < 200; ++round) {
    bytes b(rng() % 600);
    for (uint8_t& x : b) x = static_cast<uint8_t>(rng());
    const uint16_t crc = CalculateCrc16(b);
    ASSERT_EQ(crc, common::Crc16Xmodem(b)) << "size " << b.size();
    // The high byte goes first: only in big-endian order does the CRC over data plus CRC come to
    // zero.
    b.push_back(static_cast<uint8_t>(crc >> 8));
    b.push_back(static_cast<uint8_t>(crc));
    ASSERT_EQ(CalculateCrc16(b), 0);
  }
}

TEST(MuxBuild, TheSendFormCarriesPortDeviceAndTenBitsOfLength) {
  const bytes payload(10, 0);  // the start frame
  bytes out(64);
  ASSERT_EQ(mux_build_frame(0, mux_device_user, payload, out), 18u);
  // 5A 3C, port 0, device 0x20, 1 | (10 & 3) << 6, 10 >> 2, ten zeros, CRC.
  EXPECT_EQ(out[0], 0x5A);
  EXPECT_EQ(out[1], 0x3C);
  EXPECT_EQ(out[2], 0x00);
  EXPECT_EQ(out[3], 0x20);
  EXPECT_EQ(out[4], 0x81);
  EXPECT_EQ(out[5], 0x02);
  EXPECT_EQ(CalculateCrc16(out.data(), 18), 0);

  // The largest length ten bits can hold: 1023 & 3 = 3 fills bits 6-7 of byte 4, 1023 >> 2 = 255
  // fills byte 5, and 1023 + 8 = 1031.
  bytes big(1023, 0x55), frame(1100);
  ASSERT_EQ(mux_build_frame(2, mux_device_range, big, frame), 1031u);
  EXPECT_EQ(frame[2], 0x02);
  EXPECT_EQ(frame[3], 0x30);
  EXPECT_EQ(frame[4], 0xC0);  // no low bits on the rangefinder's device; N & 3 = 3
  EXPECT_EQ(frame[5], 0xFF);
  EXPECT_EQ(CalculateCrc16(frame.data(), 1031), 0);

  EXPECT_EQ(mux_build_frame(0, mux_device_user, bytes(1024), frame), 0u) << "more than ten bits of length";
  // Ten bytes would hold the payload but not the 18 the whole frame needs.
  bytes small(10);
  EXPECT_EQ(mux_build_frame(0, mux_device_user, payload, small), 0u) << "no room";
}

struct parse_case {
  const char* name;
  bytes stream;
  std::vector<size_t> cuts;  // read boundaries
  std::vector<delivered> want;
  // Initialised in the order frames, crc_errors, too_long, so {1, 1, 0} means one good frame and
  // one bad CRC.
  mux_stats stats;
};

std::vector<parse_case> parse_cases() {
  const bytes user = MuxLineFrame(0, {0xA8, 0xE5, 0x01});
  const bytes sbus = MuxLineFrame(3, bytes(25, 0x0F));
  const bytes empty = MuxLineFrame(1, {});
  bytes bad_crc = MuxLineFrame(2, {1, 2, 3});
  // Flipping one bit of the stored CRC leaves the length intact, so the parser collects the whole
  // frame before dropping it.
  bad_crc.back() ^= 0x01;
  // Length bits giving N = 506: 512 in all, one too many.
  const bytes too_long = {0xA5, 0xC3, static_cast<uint8_t>(0x80), 126};
  const bytes longest = MuxLineFrame(0, bytes(505, 0x33));  // 511 in all

  std::vector<parse_case> c;
  c.push_back({"an empty payload with a good CRC is delivered", empty, {}, {{1, {}}}, {1, 0, 0}});
  // The extra A5 must not use up the sync: the parser stays in after_a5 until the C3 arrives.
  bytes a5a5 = {0xA5};
  a5a5.insert(a5a5.end(), user.begin(), user.end());
  c.push_back({"a second A5 keeps the parser ready", a5a5, {}, {{0, {0xA8, 0xE5, 0x01}}}, {1, 0, 0}});
  bytes two = user;
  two.insert(two.end(), sbus.begin(), sbus.end());
  c.push_back({"two frames in one read", two, {}, {{0, {0xA8, 0xE5, 0x01}}, {3, bytes(25, 0x0F)}}, {2, 0, 0}});
  // Seven bytes are the header and three payload bytes, so the body's bulk copy has to resume in
  // the second read.
  c.push_back({"one frame split over two reads", sbus, {7}, {{3, bytes(25, 0x0F)}}, {1, 0, 0}});
  // The first frame is 9 bytes long. Cut 1 parts A5 from C3, and cut 12 falls between the two
  // length bytes of the second frame.
  c.push_back({"split in the sync and in the length",
               two,
               {1, user.size() + 3},
               {{0, {0xA8, 0xE5, 0x01}}, {3, bytes(25, 0x0F)}},
               {2, 0, 0}});
  bytes after_bad = bad_crc;
  after_bad.insert(after_bad.end(), user.begin(), user.end());
  c.push_back({"a bad CRC is dropped and the next frame found", after_bad, {}, {{0, {0xA8, 0xE5, 0x01}}}, {1, 1, 0}});
  // Only the four header bytes are consumed before the refusal, so the good frame directly behind
  // them is still found.
  bytes after_long = too_long;
  after_long.insert(after_long.end(), user.begin(), user.end());
  c.push_back(
      {"a length of 512 is dropped and the parser hunts again", after_long, {}, {{0, {0xA8, 0xE5, 0x01}}}, {1, 0, 1}});
  c.push_back({"511 bytes in all is still a frame", longest, {100, 300}, {{0, bytes(505, 0x33)}}, {1, 0, 0}});
  // The A5 here is followed by 00, which sends the parser back to hunting, and the later C3 means
  // nothing without an A5 before it.
  bytes noisy = {0x00, 0xA5, 0x00, 0xC3, 0xFF};
  noisy.insert(noisy.end(), empty.begin(), empty.end());
  c.push_back({"noise before a frame is skipped", noisy, {}, {{1, {}}}, {1, 0, 0}});
  // Port bits 3-5 are not examined; ports 4-7 are still frames (dropped by the dispatcher).
  bytes high = MuxLineFrame(7, {9});
  c.push_back({"port 7 parses", high, {}, {{7, {9}}}, {1, 0, 0}});
  return c;
}

TEST(MuxParser, CasesOfSyncLengthCrcAndReadBoundaries) {
  for (const parse_case& pc : parse_cases()) {
    SCOPED_TRACE(pc.name);
    // A new parser for each case, so the counters start at zero and no partial frame carries over.
    mux_parser p;
    EXPECT_EQ(feed_in_pieces(p, pc.stream, pc.cuts), pc.want);
    EXPECT_EQ(p.stats().frames, pc.stats.frames);
    EXPECT_EQ(p.stats().crc_errors, pc.stats.crc_errors);
    EXPECT_EQ(p.stats().too_long, pc.stats.too_long);
  }
}

TEST(MuxParser, EveryByteBoundaryOfAStreamGivesTheSameFrames) {
  bytes stream;
  std::vector<delivered> want;
  for (uint8_t port = 0; port < 4; ++port) {
    // Payloads of 0, 17, 34 and 51 bytes make frames of 6, 23, 40 and 57, a stream of 126 bytes.
    bytes payload(port * 17, static_cast<uint8_t>(0xA5 + port));  // payloads full of sync bytes
    const bytes f = MuxLineFrame(port, payload);
    stream.insert(stream.end(), f.begin(), f.end());
    want.push_back({port, payload});
  }
  // Both ends are included, so the first and last passes also cover an empty read before or after
  // the full stream.
  for (size_t cut = 0; cut <= stream.size(); ++cut) {
    mux_parser p;
    ASSERT_EQ(feed_in_pieces(p, stream, {cut}), want) << "cut at " << cut;
  }
}

}  // namespace
