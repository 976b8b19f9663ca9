/*
 * Checks the user link in both directions: a byte stream becomes frames or rejections, a frame
 * becomes named fields, and reply structures become bytes with a length and a CRC. Feeding one
 * byte at a time is the reference for the parser, and the bulk path must give the same frames and
 * rejections whatever the piece size. Most layout checks use literal byte offsets, so moving a
 * field on the wire fails a test even if the rest of the code moves with it.
 */
#include "mountd/user/frame.h"
#include "mountd/testing/user_frames.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "common/crc16.h"

using namespace mountd::user;
using namespace mountd::testing;

namespace {

using bytes = std::vector<uint8_t>;

// Frames are stored as copies, so the outcomes of two parsers can be compared after both have gone
// on to later bytes.
struct outcome {
  std::vector<bytes> frames;
  int rejected = 0;
};

// The same stream in pieces of `piece` bytes through the bulk feed.
outcome feed_bulk(user_frame_parser& p, const bytes& stream, size_t piece) {
  outcome o;
  for (size_t at = 0; at < stream.size(); at += piece) {
    std::span<const uint8_t> rest(stream.data() + at, std::min(piece, stream.size() - at));
    // feed_some returns how many bytes it used and r carries a single event, so a piece with the
    // end of one frame and the start of the next needs more than one pass. The loop ends only
    // because a call uses at least one byte.
    while (!rest.empty()) {
      user_feed r;
      rest = rest.subspan(p.feed_some(rest, r));
      if (r == user_feed::frame) o.frames.emplace_back(p.frame().begin(), p.frame().end());
      if (r == user_feed::rejected) ++o.rejected;
    }
  }
  return o;
}

outcome feed(user_frame_parser& p, const bytes& stream) {
  outcome o;
  for (uint8_t b : stream) {
    switch (p.feed(b)) {
      case user_feed::frame:
        o.frames.emplace_back(p.frame().begin(), p.frame().end());
        break;
      case user_feed::rejected:
        ++o.rejected;
        break;
      case user_feed::none:
        break;
    }
  }
  return o;
}

bytes join(std::initializer_list<bytes> parts) {
  bytes out;
  for (const bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(UserFrameParser, CasesOfSyncLengthAndCrc) {
  const bytes good = user_request_frame(72, {{69, 3}});
  const bytes small = user_request_frame(6);
  bytes bad = user_request_frame(60);
  // Flipping one bit behind the header leaves the sync bytes and the length intact, so the CRC is
  // the only reason left to reject this frame.
  bad[20] ^= 0x40;
  // The length is sent low byte first: 00 02 is 0x0200 = 512, one more than the longest frame the
  // next test accepts.
  const bytes too_long = {0xA8, 0xE5, 0x00, 0x02};   // L = 512
  const bytes too_short = {0xA8, 0xE5, 0x03, 0x00};  // L = 3: the index would never reach it
  struct tc {
    const char* name;
    bytes stream;
    size_t frames;
    int rejected;
    size_t last_size;
  } cases[] = {
      {"a whole frame", good, 1, 0, 72},
      {"the smallest frame: header and CRC only", small, 1, 0, 6},
      {"A8 A8 E5 still starts a frame", join({{0xA8}, good}), 1, 0, 72},
      {"two frames back to back", join({good, small}), 2, 0, 6},
      {"a bad CRC is rejected, the next frame found", join({bad, good}), 1, 1, 72},
      {"a length of 512 is rejected at once", join({too_long, good}), 1, 1, 72},
      {"a length below a whole frame is rejected at once", join({too_short, good}), 1, 1, 72},
      {"noise and a lone sync byte are skipped", join({{0x00, 0xE5, 0xA8, 0x01}, good}), 1, 0, 72},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.name);
    user_frame_parser p;
    outcome o = feed(p, c.stream);
    EXPECT_EQ(o.frames.size(), c.frames);
    EXPECT_EQ(o.rejected, c.rejected);
    // A failed EXPECT above does not end the test, and back() on an empty vector is undefined.
    if (!o.frames.empty()) {
      EXPECT_EQ(o.frames.back().size(), c.last_size);
    }
    // Size 1 must match the bytewise path exactly. Size 5 does not divide 72, so in the two-frame
    // stream one piece holds bytes 70 to 74 and spans both frames. Size 64 cuts a 72-byte frame
    // once, and the last size hands over everything in one call.
    for (size_t piece : {size_t{1}, size_t{5}, size_t{64}, c.stream.size()}) {
      user_frame_parser bulk;
      outcome b = feed_bulk(bulk, c.stream, piece);
      EXPECT_EQ(b.frames, o.frames) << "pieces of " << piece;
      EXPECT_EQ(b.rejected, o.rejected) << "pieces of " << piece;
    }
  }
}

TEST(UserFrameParser, TheLongestFrameFitsAndAFrameSpreadOverFeedsIsWhole) {
  // Bytes 300 and 301 hold the sync pair A8 E5 inside the payload. The parser must take them as
  // data and not start a new frame there.
  const bytes longest = user_request_frame(511, {{69, 0x23}, {300, 0xA8}, {301, 0xE5}});
  user_frame_parser p;
  outcome o = feed(p, longest);
  ASSERT_EQ(o.frames.size(), 1u);
  EXPECT_EQ(o.frames[0], longest);
}

TEST(UserFrameDecode, FieldsSitAtTheirOffsetsAndParametersPastTheFrameReadZero) {
  // Each pair is an offset and a byte, words being low byte first: 0x10, 0x27 is 0x2710 = 10000
  // and 0x9C, 0xFF is 0xFF9C = -100. The yaw of 36000 does not fit a signed 16-bit word, so it
  // also checks that yaw is read as unsigned.
  bytes f = user_request_frame(60, {{5, 0x10},  {6, 0x27},   // roll demand 10000
                                    {11, 0x05},              // attitude and demand valid
                                    {12, 0x9C}, {13, 0xFF},  // roll -100
                                    {16, 0xA0}, {17, 0x8C},  // yaw 0x8CA0 = 36000
                                    {18, 0x01}, {22, 0xFF}, {23, 0xFF}, {30, 130},  {37, 1},
                                    {38, 0x80}, {39, 0xF0}, {40, 0xFA}, {41, 0x02},    // lon 0x02FAF080 = 50000000
                                    {50, 3},    {51, 0x10}, {55, 0x2C}, {56, 0x09}});  // fix 3, ms 16, week 2348
  const user_request q = decode_user_request(f);
  EXPECT_EQ(q.length, 60u);
  EXPECT_EQ(q.demand[0], 10000);
  EXPECT_TRUE(q.attitude_valid());
  EXPECT_TRUE(q.demand_valid());
  EXPECT_EQ(q.att_roll, -100);
  EXPECT_EQ(q.att_yaw, 36000);
  EXPECT_EQ(q.acc[0], 1);
  EXPECT_EQ(q.acc[2], -1);
  EXPECT_EQ(q.reply_select, 130);
  EXPECT_EQ(q.block_type, 1);
  EXPECT_EQ(q.lon_e7, 50000000);
  EXPECT_EQ(q.fix, 3);
  EXPECT_EQ(q.gps_ms, 16u);
  EXPECT_EQ(q.gps_week, 2348);
  // The 60-byte frame ends before the command byte at 69. The decoder has to give zero there
  // rather than read beyond the buffer.
  EXPECT_FALSE(q.has_command());
  EXPECT_EQ(q.cmd, 0);  // byte 69 lies past the frame's end
  EXPECT_EQ(q.p16(71), 0);

  // Block type 2 uses the bytes from 38 on for encoder settings, where the frame above had its
  // longitude. At 82 bytes the CRC fills 80 and 81, so the word at 78 is the last parameter.
  const bytes c = user_request_frame(82, {{37, 2},
                                          {38, 1},
                                          {39, 7},
                                          {40, 0x00},
                                          {41, 0x10},
                                          {42, 2},
                                          {43, 5},
                                          {69, 23},
                                          {71, 1},
                                          {72, 0x10},
                                          {73, 0x27},
                                          {78, 0xFF}});
  const user_request r = decode_user_request(c);
  EXPECT_TRUE(r.has_command());
  EXPECT_EQ(r.enc_channel, 1);
  EXPECT_EQ(r.enc_flags, 7);
  EXPECT_EQ(r.enc_bitrate, 4096);
  EXPECT_EQ(r.enc_codec, 2);
  EXPECT_EQ(r.enc_size, 5);
  EXPECT_EQ(r.cmd, 23);
  EXPECT_EQ(r.p8(71), 1);
  EXPECT_EQ(r.p16(72), 10000);
  EXPECT_EQ(r.p16(78), 0x00FF);
}

TEST(UserReply, LengthFollowsTheEchoAndTheCrcTakesTheTail) {
  user_reply_head h;
  h.mode_code = 20;
  h.tracking_running = true;
  h.night_sent = true;
  h.mounted_inverted = true;
  h.roll = -5;
  h.pitch = 4500;
  h.aux_word[2] = 7;
  user_reply_block b;
  b.type = 1;
  b.model_code = 31;
  b.gimbal_fault = true;
  b.position_invalid = true;
  b.total_zoom = 2.96f;
  b.pip_type = 3;
  b.recording = true;
  b.osd_on = true;
  b.visiond_tracking = true;
  b.time_zone = -5;

  // The echo decides the length: 0 gives 72 bytes with an echo but no result, 3 gives 73 with
  // both, and 21 gives 71 with neither.
  struct tc {
    uint8_t echo;
    size_t length;
  } cases[] = {{0, 72}, {3, 73}, {23, 73}, {128, 73}, {21, 71}, {23 + 128, 71}, {2, 71}};
  for (const tc& c : cases) {
    SCOPED_TRACE(int{c.echo});
    bytes out(user_reply_max);
    ASSERT_EQ(build_user_reply(h, b, c.echo, 9, out), c.length);
    EXPECT_EQ(user_reply_length(c.echo), c.length);
    // The CRC is stored high byte first with no final inversion, so running it over the whole
    // reply, stored CRC included, leaves 0.
    EXPECT_EQ(common::Crc16Xmodem(out.data(), c.length), 0);
    EXPECT_EQ(out[0], 0x8A);
    EXPECT_EQ(out[1], 0x5E);
    EXPECT_EQ(out[2] | out[3] << 8, static_cast<int>(c.length));
    // In a 71-byte reply offset 69 is already the first CRC byte, so there is no echo to compare.
    if (c.length >= 72) {
      EXPECT_EQ(out[69], c.echo);
    }
    if (c.length == 73) {
      EXPECT_EQ(out[70], 9);
    }
  }

  bytes out(user_reply_max);
  build_user_reply(h, b, 0, 0, out);
  EXPECT_EQ(out[4], 2);
  EXPECT_EQ(out[5], 20);
  EXPECT_EQ(out[6], 0x01);
  // Night gives 0x02 and the inverted mount 0x10. The whole-reply test below has the light on
  // instead of night and expects 0x14.
  EXPECT_EQ(out[7], 0x12);
  EXPECT_EQ(out[18], 0xFB);  // roll -5
  EXPECT_EQ(out[19], 0xFF);
  EXPECT_EQ(out[20] | out[21] << 8, 4500);
  EXPECT_EQ(out[28], 7);
  EXPECT_EQ(out[37], 1);
  EXPECT_EQ(out[38], 1);
  EXPECT_EQ(out[39], 0x43);
  EXPECT_EQ(out[40], 31);
  EXPECT_EQ(out[41], 0x80);
  EXPECT_EQ(out[42], 0x40);
  EXPECT_EQ(out[59] | out[60] << 8, 30);  // (2.96 + 0.05) x 10 truncated
  EXPECT_EQ(out[61], 10);
  // Recording sets 0x10 and the low bits carry pip_type 3; with pip_type 5 the reply below has
  // 0x15.
  EXPECT_EQ(out[64], 0x13);
  EXPECT_EQ(out[65], 0xE0);
  EXPECT_EQ(static_cast<int8_t>(out[66]), -5);
  EXPECT_EQ(out[69], 0);

  user_reply_block q;
  q.type = 130;
  q.channel = 1;
  q.bitrate = 4096;
  q.codec = 2;
  q.resolution = 4;
  build_user_reply(h, q, 0, 0, out);
  EXPECT_EQ(out[37], 130);
  EXPECT_EQ(out[38], 1);
  EXPECT_EQ(out[39] | out[40] << 8, 4096);
  EXPECT_EQ(out[41], 2);
  EXPECT_EQ(out[42], 4);

  // Types 9 here and 7 in the next test both produce the address block. Its four octets fill 38 to
  // 41, so byte 42 must stay zero.
  user_reply_block ip;
  ip.type = 9;
  ip.ip = {192, 168, 144, 108};
  build_user_reply(h, ip, 0, 0, out);
  EXPECT_EQ(out[38], 192);
  EXPECT_EQ(out[41], 108);
  EXPECT_EQ(out[42], 0);
}

// Whole replies, byte for byte: a status block, both encoder blocks and the address block.
TEST(UserReply, WholeRepliesAreByteForByteAsBefore) {
  // One head serves all four cases, so their first 37 bytes differ only in the length byte at
  // offset 2. Negative angles check the two's complement order: -17999 is 0xB9B1, sent as b1 b9.
  user_reply_head h;
  h.mode_code = 28;
  h.tracking_running = true;
  h.light_on = true;
  h.mounted_inverted = true;
  h.aux_angle[0] = -1;
  h.aux_angle[1] = 2;
  h.aux_angle[2] = -3;
  h.roll = -5;
  h.pitch = 4500;
  h.yaw = -17999;
  h.aux_word[0] = 7;
  h.aux_word[1] = -8;
  h.aux_word[2] = 9;
  user_reply_block status;
  status.type = 1;
  status.model_code = 31;
  status.gimbal_fault = true;
  // Adding 0.05 and truncating tenths gives 12.39 x 10 = 123, which is 7b 00 in the expected
  // bytes.
  status.total_zoom = 12.34f;
  status.pip_type = 5;
  status.recording = true;
  status.osd_on = true;
  status.time_zone = 8;
  user_reply_block ack;
  ack.type = 2;
  ack.channel = 1;
  ack.accepted_flags = 0x05;
  user_reply_block query;
  query.type = 130;
  query.channel = 0;
  query.bitrate = 20480;
  query.codec = 1;
  query.resolution = 5;
  user_reply_block ip;
  ip.type = 7;
  ip.ip = {10, 0, 0, 254};

  struct tc {
    const user_reply_block& block;
    uint8_t echo, result;
    const char* hex;
  } cases[] = {
      {status, 3, 9,
       "8a5e4900021c011400000000ffff0200fdfffbff9411b1b90700f8ff0900000000000000000101431f80000000000000"
       "00000000000000000000007b000a0000156008000003090a0a"},
      {ack, 0, 0,
       "8a5e4800021c011400000000ffff0200fdfffbff9411b1b90700f8ff0900000000000000000201050000000000000000"
       "000000000000000000000000000000000000000000006088"},
      {query, 23 + 128, 1,
       "8a5e4700021c011400000000ffff0200fdfffbff9411b1b90700f8ff0900000000000000008200005001050000000000"
       "000000000000000000000000000000000000000000e157"},
      {ip, 128, 0,
       "8a5e4900021c011400000000ffff0200fdfffbff9411b1b90700f8ff090000000000000000070a0000fe000000000000"
       "0000000000000000000000000000000000000000008000a387"},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(int{c.block.type});
    bytes out(user_reply_max);
    const size_t n = build_user_reply(h, c.block, c.echo, c.result, out);
    std::string hex;
    // Only the n bytes reported by the builder are compared, since the buffer has the size of the
    // longest reply. The high digit comes first, so 0x8A prints as "8a".
    for (size_t i = 0; i < n; ++i) {
      static constexpr char digits[] = "0123456789abcdef";
      hex += digits[out[i] >> 4];
      hex += digits[out[i] & 0x0F];
    }
    EXPECT_EQ(hex, c.hex);
  }
}

}  // namespace
