/*
 * Checks the wf frame code by sending frames through it both ways: frames sealed by the library,
 * and frames assembled by hand that the builder would refuse to make. Most tests go through the
 * helpers craft, seal and open, which key a new cipher on every call, so no test depends on what
 * an earlier one did. The tests that are about the cipher, the buffers or the clear inner frame
 * call the library directly. Expected sizes are written as plain numbers, so a change to the size
 * formulas shows up here.
 */
#include "protocols/wf/wf_frame.h"

#include <gtest/gtest.h>

#include <vector>

#include "common/crc16.h"
#include "protocols/wf/wf_keys.h"
#include "protocols/wf/wf_messages.h"

namespace {

using bytes = std::vector<uint8_t>;

// A wf frame put together by hand, byte by byte, so the receive checks meet frames the builder
// would never make (n too large, a nonzero byte 9, a wrong CRC).
bytes craft(uint16_t n, uint16_t sequence, uint8_t type, uint8_t byte9, bool good_crc = true) {
  // With n = 38 this grows to 10 + 38 + 2 = 50 bytes, is filled to 64 and ends as a 70-byte frame.
  // With n = 65535 the total is 65558, which its two header bytes store as 22; that does no harm
  // because open_frame does not read the length field.
  bytes inner = {0xAF, 0xE5, uint8_t(n), uint8_t(n >> 8), 0, 0, uint8_t(sequence), uint8_t(sequence >> 8), type, byte9};
  for (size_t i = 0; i < n; ++i) inner.push_back(uint8_t(i * 7 + 1));
  // The CRC starts at byte 2, leaving out the sync, and is appended high byte first so that a CRC
  // run over data and CRC together comes to 0.
  uint16_t crc = common::Crc16Xmodem(std::span<const uint8_t>(inner).subspan(2));
  // One flipped bit in the high CRC byte is the only difference from a good frame.
  if (!good_crc) crc ^= 0x0100;
  inner.push_back(uint8_t(crc >> 8));
  inner.push_back(uint8_t(crc));
  // The zero fill must come before encryption, since apply() takes whole blocks only.
  inner.resize(wf::cipher_size(n), 0);
  wf::cipher enc(wf::default_keys, wf::direction::encrypt);
  // EXPECT rather than ASSERT, because a gtest ASSERT cannot be used in a function that returns a
  // value.
  EXPECT_TRUE(enc.apply(inner));
  const size_t total = inner.size() + 6;
  bytes frame = {0x5B, 0xA4, 0xF1, 0x1A, uint8_t(total), uint8_t(total >> 8)};
  frame.insert(frame.end(), inner.begin(), inner.end());
  return frame;
}

bytes seal(uint16_t sequence, uint8_t type, const bytes& payload) {
  wf::cipher enc(wf::default_keys, wf::direction::encrypt);
  bytes out(wf::max_frame_size);
  // seal_frame returns 0 on failure, so a refused frame comes back as an empty vector and the
  // caller's size check catches it.
  out.resize(wf::seal_frame(enc, out, sequence, type, payload));
  return out;
}

// The view's spans point into work, so the two travel together. Moving the vector keeps its
// storage and the spans stay valid; a copy of this struct would still point into the original's
// buffer.
struct opened {
  wf::verdict verdict;
  wf::inner_view view;
  bytes work;
};

opened open(const bytes& frame, bool require_sync = false, size_t work_size = 4096) {
  wf::cipher dec(wf::default_keys, wf::direction::decrypt);
  opened o{wf::verdict::ok, {}, bytes(work_size)};
  o.verdict = wf::open_frame(dec, frame, o.work, o.view, require_sync);
  return o;
}

TEST(WfFrame, SizesFollowThePayloadLength) {
  // n = 4 fills one block exactly (4 + 12 = 16), and n = 5 spills one byte into a second block,
  // giving 32 and a frame of 38.
  struct {
    size_t n, inner, e, frame;
  } cases[] = {
      {0, 12, 16, 22},  {4, 16, 16, 22},   {5, 17, 32, 38},     {38, 50, 64, 70},
      {68, 80, 80, 86}, {74, 86, 96, 102}, {90, 102, 112, 118}, {2038, 2050, 2064, 2070},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wf::inner_size(c.n), c.inner) << c.n;
    EXPECT_EQ(wf::cipher_size(c.n), c.e) << c.n;
    EXPECT_EQ(wf::frame_size(c.n), c.frame) << c.n;
    bytes f = seal(3, 1, bytes(c.n, 0x55));
    // ASSERT, because the next line indexes into the frame and a failed seal leaves it empty.
    ASSERT_EQ(f.size(), c.frame) << c.n;
    EXPECT_EQ(f[4] | f[5] << 8, int(c.frame)) << c.n;
    auto o = open(f);
    ASSERT_EQ(o.verdict, wf::verdict::ok) << c.n;
    EXPECT_EQ(o.view.n, c.n);
    EXPECT_EQ(o.view.bytes.size(), c.inner);
    // The zero fill behind the CRC is zero after decryption.
    for (size_t i = c.inner; i < c.e; ++i) EXPECT_EQ(o.work[i], 0) << c.n << " byte " << i;
  }
}

TEST(WfFrame, TheSameInnerFrameEncryptsTheSameEveryTimeSinceTheChainingRestarts) {
  wf::cipher enc(wf::default_keys, wf::direction::encrypt);
  const bytes payload(68, 0x11);
  // All three buffers are longer than the 86-byte frame and start as zeros, so whole vectors can
  // be compared.
  bytes a(100), b(100), c(100);
  ASSERT_EQ(wf::seal_frame(enc, a, 5, 1, payload), 86u);
  // If chaining state survived a call, this frame would change the first block of the next one and
  // a would differ from b.
  ASSERT_EQ(wf::seal_frame(enc, c, 6, 1, payload), 86u);  // a different frame between the two
  ASSERT_EQ(wf::seal_frame(enc, b, 5, 1, payload), 86u);
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
}

TEST(WfFrame, ASealedFrameOpensWithItsSequenceTypeAndPayload) {
  const bytes payload = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  // The two bytes of 0xA55A differ, so swapped byte order would be noticed. Nine payload bytes
  // give 21, filled to 32, plus 6 = 38.
  bytes f = seal(0xA55A, 21, payload);
  ASSERT_EQ(f.size(), 38u);
  EXPECT_EQ(bytes(f.begin(), f.begin() + 4), bytes({0x5B, 0xA4, 0xF1, 0x1A}));
  auto o = open(f, true);
  ASSERT_EQ(o.verdict, wf::verdict::ok);
  EXPECT_EQ(o.view.sequence, 0xA55A);
  EXPECT_EQ(o.view.type, 21);
  EXPECT_EQ(bytes(o.view.payload.begin(), o.view.payload.end()), payload);
}

TEST(WfFrame, ReceiveChecks) {
  // Takes the frame by value, so the shared good frame stays unchanged for the other cases.
  auto with = [](bytes f, auto change) {
    change(f);
    return f;
  };
  const bytes good = craft(38, 1, 0, 0);
  // n = 2038 gives exactly 2048 in the length check. n = 65535 would slip through if n + 10 were
  // kept in 16 bits, where it wraps to 9; it also shows that the length is judged before the
  // bounds, since work holds only 4096 bytes. The cut at 54 leaves 48 cipher bytes of the 50
  // needed. Five extra bytes make 69, of which the 64 in whole blocks are decrypted.
  struct {
    const char* name;
    bytes frame;
    bool require_sync;
    wf::verdict verdict;
  } cases[] = {
      {"a good frame", good, false, wf::verdict::ok},
      {"n = 2038 passes the length check", craft(2038, 1, 4, 0), false, wf::verdict::ok},
      {"n = 2039 does not", craft(2039, 1, 4, 0), false, wf::verdict::too_long},
      {"n = 65535 does not", craft(65535, 1, 4, 0), false, wf::verdict::too_long},
      {"a wrong CRC", craft(38, 1, 0, 0, false), false, wf::verdict::bad_crc},
      {"a flipped cipher bit", with(good, [](bytes& f) { f[40] ^= 0x20; }), false, wf::verdict::bad_crc},
      {"21 bytes", bytes(good.begin(), good.begin() + 21), false, wf::verdict::too_short},
      {"one block whose n reaches past it", bytes(good.begin(), good.begin() + 22), false, wf::verdict::too_short},
      {"cut inside the CRC", bytes(good.begin(), good.begin() + 54), false, wf::verdict::too_short},
      {"cut after the CRC's block", bytes(good.begin(), good.begin() + 70), false, wf::verdict::ok},
      {"a few bytes more than whole blocks", with(good, [](bytes& f) { f.insert(f.end(), 5, 0xEE); }), false,
       wf::verdict::ok},
      {"a wrong length field is not read", with(good, [](bytes& f) { f[4] = 0xFF, f[5] = 0xFF; }), false,
       wf::verdict::ok},
      {"a wrong frame sync is not examined", with(good, [](bytes& f) { f[0] = 0; }), false, wf::verdict::ok},
      {"unless the reader asks for it", with(good, [](bytes& f) { f[3] ^= 0x80; }), true, wf::verdict::bad_sync},
  };
  // The second open, for the message, runs only when the comparison fails.
  for (const auto& c : cases)
    EXPECT_EQ(open(c.frame, c.require_sync).verdict, c.verdict)
        << c.name << ": " << wf::verdict_text(open(c.frame, c.require_sync).verdict);
}

TEST(WfFrame, FlippingAnyBitOfTheInnerSyncDoesNotChangeTheVerdict) {
  // The sync is outside the CRC and not examined: flip each of its 16 bits in the clear frame,
  // encrypt and check.
  wf::cipher enc(wf::default_keys, wf::direction::encrypt);
  wf::cipher dec(wf::default_keys, wf::direction::decrypt);
  bytes inner(64);
  const bytes payload(38, 0x42);
  ASSERT_EQ(wf::build_inner(inner, 7, 0, payload), 50u);
  for (int bit = 0; bit < 16; ++bit) {
    bytes clear = inner;
    // Bit 11, for example, is mask 0x08 in byte 1.
    clear[size_t(bit / 8)] ^= uint8_t(1 << (bit % 8));
    wf::inner_view v;
    // The clear bytes must be parsed before apply(), which encrypts them in place.
    EXPECT_EQ(wf::parse_inner(clear, v), wf::verdict::ok) << bit;
    ASSERT_TRUE(enc.apply(clear));
    bytes frame = {0x5B, 0xA4, 0xF1, 0x1A, 70, 0};
    frame.insert(frame.end(), clear.begin(), clear.end());
    bytes work(64);
    EXPECT_EQ(wf::open_frame(dec, frame, work, v), wf::verdict::ok) << bit;
    EXPECT_EQ(v.sequence, 7);
  }
}

TEST(WfFrame, ANonzeroByteNineMakesATypeNoMessageHas) {
  // Bytes 8-9 are 06 01, read as 0x0106. A lookup that kept only the low byte would wrongly find
  // type 6.
  auto o = open(craft(2, 1, 6, 1));
  ASSERT_EQ(o.verdict, wf::verdict::ok);
  EXPECT_EQ(o.view.type, 0x0106);
  EXPECT_EQ(wf::find_msg(o.view.type), nullptr);
  EXPECT_NE(wf::find_msg(6), nullptr);
}

TEST(WfFrame, AWorkBufferSmallerThanTheFrameIsNeverOverrun) {
  // 100 + 12 is exactly seven blocks with no fill, so a work buffer one byte short loses the last
  // block and the CRC with it.
  const bytes f = craft(100, 1, 4, 0);  // 112 cipher bytes
  EXPECT_EQ(open(f, false, 112).verdict, wf::verdict::ok);
  EXPECT_EQ(open(f, false, 111).verdict, wf::verdict::too_short);  // 96 bytes decrypted
  EXPECT_EQ(open(f, false, 15).verdict, wf::verdict::too_short);
}

TEST(WfFrame, AnotherKeyOrVectorDoesNotOpenTheFrame) {
  const bytes f = seal(1, 1, bytes(68, 3));
  for (int which = 0; which < 2; ++which) {
    wf::keys other = wf::default_keys;
    // A wrong vector spoils only the first block; byte 0 is the unchecked sync, so change n.
    (which == 0 ? other.key : other.iv)[2] ^= 1;
    // In CBC a flipped IV bit flips the same bit of the first clear block: n goes from 68 to 69,
    // so the inner frame needs 81 bytes where 80 were decrypted. A wrong key garbles every block,
    // so the test asks only for a verdict other than ok.
    wf::cipher dec(other, wf::direction::decrypt);
    bytes work(128);
    wf::inner_view v;
    EXPECT_NE(wf::open_frame(dec, f, work, v), wf::verdict::ok) << which;
  }
}

TEST(WfFrame, TheBuilderRefusesWhatDoesNotFit) {
  wf::cipher enc(wf::default_keys, wf::direction::encrypt);
  bytes out(85);
  EXPECT_EQ(wf::seal_frame(enc, out, 1, 1, bytes(68)), 0u);  // needs 86
  // The buffer has room to spare: n = 2039 would also make a 2070-byte frame, so only the limit on
  // n can refuse it.
  bytes big(wf::max_frame_size + 16);
  EXPECT_EQ(wf::seal_frame(enc, big, 1, 1, bytes(2039)), 0u);
  bytes inner(49);
  EXPECT_EQ(wf::build_inner(inner, 1, 0, bytes(38)), 0u);  // needs 50
}

TEST(WfFrame, ABlockCipherSizeIsRequired) {
  wf::cipher enc(wf::default_keys, wf::direction::encrypt);
  bytes odd(17);
  EXPECT_FALSE(enc.apply(odd));
  // Zero bytes are a multiple of 16, so an empty span succeeds.
  bytes none;
  EXPECT_TRUE(enc.apply(none));
}

}  // namespace
