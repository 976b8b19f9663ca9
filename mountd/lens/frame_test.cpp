/*
 * Pins the lens wire format from both directions with literal byte tables. Commands are built,
 * copied into vectors and compared whole; replies go through a small feeding helper that pushes
 * bytes one at a time into a lens_reply_parser and gathers the outcomes. The garbled cases append
 * a good reply, so they prove recovery as well as rejection. Direct calls to lens_decode_msg cover
 * lengths and endings that need no parser.
 */
#include "mountd/lens/frame.h"

#include <gtest/gtest.h>

#include <vector>

using namespace mountd::lens;

namespace {

using bytes = std::vector<uint8_t>;

bytes as_bytes(const lens_cmd& c) { return bytes(c.view().begin(), c.view().end()); }

// Expected bytes are written out by hand instead of being computed with the header's constants, so
// a changed constant shows up here. Position 1000 is sent as 8000 = 0x1F40, hence 01 0F 04 00;
// 2976 becomes 23808 = 0x5D00. The focus case -3 shows that only the sign of the direction counts.
TEST(LensCommand, BytesOfEveryCommand) {
  struct Case {
    const char* what;
    lens_cmd cmd;
    bytes want;
  } cases[] = {
      {"tele", lens_zoom_tele(), {0x81, 0x01, 0x04, 0x07, 0x02, 0xFF}},
      {"wide", lens_zoom_wide(), {0x81, 0x01, 0x04, 0x07, 0x03, 0xFF}},
      {"position 1000", lens_zoom_to(1000), {0x81, 0x01, 0x04, 0x47, 0x01, 0x0F, 0x04, 0x00, 0xFF}},
      {"position 0", lens_zoom_to(0), {0x81, 0x01, 0x04, 0x47, 0x00, 0x00, 0x00, 0x00, 0xFF}},
      {"position 2976", lens_zoom_to(2976), {0x81, 0x01, 0x04, 0x47, 0x05, 0x0D, 0x00, 0x00, 0xFF}},
      {"far", lens_focus(1), {0x81, 0x01, 0x04, 0x08, 0x02, 0xFF}},
      {"near", lens_focus(-3), {0x81, 0x01, 0x04, 0x08, 0x03, 0xFF}},
      {"auto", lens_focus(0), {0x81, 0x01, 0x04, 0x38, 0x02, 0xFF}},
      {"trigger", lens_focus_trigger(), {0x81, 0x01, 0x04, 0x05, 0x00, 0xFF}},
      {"night", lens_ir_cut(true), {0x81, 0x01, 0x04, 0x01, 0x02, 0xFF}},
      {"day", lens_ir_cut(false), {0x81, 0x01, 0x04, 0x01, 0x03, 0xFF}},
      {"AE 128", lens_ae_level(128), {0x81, 0x01, 0x04, 0x49, 0x00, 0x00, 0x08, 0x00, 0xFF}},
      {"AE 255", lens_ae_level(255), {0x81, 0x01, 0x04, 0x49, 0x00, 0x00, 0x0F, 0x0F, 0xFF}},
      // 0x12345678 / 32768 = 0x2468.
      {"AF", lens_af_statistic(0x12345678), {0x81, 0x01, 0x04, 0xAF, 0x02, 0x04, 0x06, 0x08, 0, 0, 0, 0xFF}},
      // Only 16 bits of the quotient go out: 0xFFFFFFFF / 32768 = 0x1FFFF.
      {"AF wraps", lens_af_statistic(0xFFFFFFFF), {0x81, 0x01, 0x04, 0xAF, 0x0F, 0x0F, 0x0F, 0x0F, 0, 0, 0, 0xFF}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(as_bytes(c.cmd), c.want);
  }
  EXPECT_EQ(lens_hex(lens_zoom_to(1000).view()), "81 01 04 47 01 0F 04 00 FF");
}

// Tallies what lens_parse_byte returned, kept apart from the counters inside the parser itself.
struct parsed {
  std::vector<lens_reply> replies;
  int garbled = 0;
  int other = 0;
};

// The parser comes in by reference, so its counters can be inspected afterwards. Each byte gets a
// fresh lens_reply, which is read only when the result is position.
parsed parse(const bytes& in, lens_reply_parser& p) {
  parsed out;
  for (uint8_t b : in) {
    lens_reply r;
    switch (lens_parse_byte(p, b, r)) {
      case lens_msg::position:
        out.replies.push_back(r);
        break;
      case lens_msg::garbled:
        ++out.garbled;
        break;
      case lens_msg::other:
        ++out.other;
        break;
      case lens_msg::none:
        break;
    }
  }
  return out;
}

TEST(LensReply, GoodRepliesDecodeTheirPositionAndKind) {
  struct Case {
    bytes in;
    uint8_t kind;
    uint16_t position;
  } cases[] = {
      {{0x90, 0x50, 0x00, 0x00, 0x00, 0x00, 0xFF}, 0x50, 0},
      {{0x90, 0x50, 0x00, 0x0E, 0x04, 0x00, 0xFF}, 0x50, 456},  // 0x0E40 / 8
      {{0x90, 0x51, 0x01, 0x0F, 0x04, 0x00, 0xFF}, 0x51, 1000},
      {{0x90, 0x52, 0x0F, 0x0F, 0x0F, 0x0F, 0xFF}, 0x52, 8191},  // s / 8 drops the low 3 bits
  };
  for (const Case& c : cases) {
    // A new parser per case keeps the counters and any half-collected message from leaking into
    // the next one.
    lens_reply_parser p;
    parsed out = parse(c.in, p);
    ASSERT_EQ(out.replies.size(), 1u);
    EXPECT_EQ(out.replies[0].kind, c.kind);
    EXPECT_EQ(out.replies[0].position, c.position);
    EXPECT_EQ(p.garbled, 0u);
  }
}

// The case cut short by a new start has no terminator of its own: the 0x90 of the appended good
// reply ends it. The overlong case is 18 bytes against a limit of 16 and must count once, not
// again for its leftover bytes.
TEST(LensReply, GarbledRepliesAreDroppedAndCountedAndTheNextOneStillDecodes) {
  const bytes good = {0x90, 0x50, 0x00, 0x0E, 0x04, 0x00, 0xFF};
  struct Case {
    const char* what;
    bytes in;
    uint32_t garbled;
    uint32_t other;
  } cases[] = {
      {"nibble above 0F", {0x90, 0x50, 0x00, 0x1E, 0x04, 0x00, 0xFF}, 1, 0},
      {"short position", {0x90, 0x50, 0x00, 0x0E, 0xFF}, 1, 0},
      {"long position", {0x90, 0x50, 0x00, 0x0E, 0x04, 0x00, 0x00, 0xFF}, 1, 0},
      {"cut short by a new start", {0x90, 0x50, 0x00, 0x0E}, 1, 0},
      {"wrong kind", {0x90, 0x53, 0x00, 0x0E, 0x04, 0x00, 0xFF}, 1, 0},
      {"no terminator", bytes(20, 0x01), 0, 0},  // outside a message: skipped
      {"overlong", {0x90, 0x50, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 1, 0},
      {"empty message", {0x90, 0xFF}, 1, 0},
      {"acknowledge and completion", {0x90, 0x41, 0xFF, 0x90, 0x51, 0xFF}, 0, 2},
      {"error", {0x90, 0x60, 0x02, 0xFF}, 0, 1},
      {"noise", {0x00, 0x50, 0xFF, 0x12}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    lens_reply_parser p;
    bytes in = c.in;
    in.insert(in.end(), good.begin(), good.end());
    parsed out = parse(in, p);
    EXPECT_EQ(p.garbled, c.garbled);
    EXPECT_EQ(p.other, c.other);
    // An assertion that stops the test, because the next line indexes the first reply.
    ASSERT_EQ(out.replies.size(), 1u);
    EXPECT_EQ(out.replies[0].position, 456);
  }
}

// The bytes 90 50 FF are a completion although 0x50 is also a position kind, so length has to tell
// the two apart.
TEST(LensReply, DecodingAWholeMessageChecksItsLengthFirst) {
  lens_reply r;
  EXPECT_EQ(lens_decode_msg({}, r), lens_msg::garbled);
  EXPECT_EQ(lens_decode_msg(bytes{0x90}, r), lens_msg::garbled);
  EXPECT_EQ(lens_decode_msg(bytes{0x90, 0x50, 0xFF}, r), lens_msg::other);
  EXPECT_EQ(lens_decode_msg(bytes{0x90, 0x50, 0x00, 0x0E, 0x04, 0x00}, r), lens_msg::garbled);  // no terminator
  EXPECT_EQ(lens_decode_msg(bytes{0x90, 0x50, 0x00, 0x0E, 0x04, 0x00, 0xFF}, r), lens_msg::position);
  EXPECT_EQ(r.position, 456);
}

}  // namespace
