/*
 * Drives the reader and writer over small fixed buffers. Position and failure carry over from call
 * to call, so the order of calls within a test decides what each one meets, and Seek and View are
 * tried on fresh readers.
 */
#include "common/byte_cursor.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace {

TEST(ByteReader, ReadsBothByteOrdersAndFloats) {
  const std::vector<uint8_t> b = {0x12, 0x34, 0x12, 0x34, 0x78, 0x56, 0x34, 0x12, 0x00, 0x00, 0x80, 0x3F, 0xFF};
  common::ByteReader r(b);
  EXPECT_EQ(r.U16Be(), 0x1234);
  EXPECT_EQ(r.U16Le(), 0x3412);
  EXPECT_EQ(r.U32Le(), 0x12345678u);
  // The bytes 00 00 80 3F, low byte first, make 0x3F800000, the bit pattern of 1.0f.
  EXPECT_EQ(r.F32Le(), 1.0f);
  EXPECT_EQ(r.I8(), -1);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.remaining(), 0u);
}

TEST(ByteReader, AReadPastTheEndYieldsZeroAndFailsForGood) {
  const std::array<uint8_t, 3> b = {1, 2, 3};
  common::ByteReader r(b);
  EXPECT_EQ(r.U16Le(), 0x0201);
  EXPECT_EQ(r.U16Le(), 0);  // one byte left: nothing read
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.U8(), 0);  // stays failed even though a byte remains
  EXPECT_EQ(r.pos(), 2u);
  std::array<uint8_t, 4> out{9, 9, 9, 9};
  r.Bytes(out);
  EXPECT_EQ(out, (std::array<uint8_t, 4>{0, 0, 0, 0}));

  common::ByteReader s(b);
  // An offset of 3, equal to the size, would still be accepted; 4 is the first that fails.
  s.Seek(4);
  EXPECT_FALSE(s.ok());
  common::ByteReader v(b);
  EXPECT_TRUE(v.View(4).empty());
  EXPECT_FALSE(v.ok());
}

TEST(ByteWriter, WritesPatchesAndRefusesOverflow) {
  std::array<uint8_t, 8> buf{};
  common::ByteWriter w(buf);
  w.U8(0xA5);
  w.U16Be(0);  // length, patched below
  w.I16Le(-2);
  // Offsets 1 and 2 lie below the position of 5, as a patch must; it leaves the position
  // unchanged.
  w.PatchU16Be(1, 0x0102);
  EXPECT_TRUE(w.ok());
  EXPECT_EQ(w.written().size(), 5u);
  EXPECT_EQ(buf[0], 0xA5);
  EXPECT_EQ(buf[1], 0x01);
  EXPECT_EQ(buf[2], 0x02);
  EXPECT_EQ(buf[3], 0xFE);
  EXPECT_EQ(buf[4], 0xFF);
  w.U32Le(1);  // 3 bytes left: refused, nothing written
  EXPECT_FALSE(w.ok());
  EXPECT_EQ(w.pos(), 5u);
  EXPECT_EQ(buf[5], 0);
}

TEST(ByteWriter, AnEmptySpanWritesNothing) {
  std::array<uint8_t, 2> buf{};
  common::ByteWriter w(buf);
  w.Bytes({});
  w.U8(7);
  EXPECT_TRUE(w.ok());
  EXPECT_EQ(w.pos(), 1u);
  EXPECT_EQ(buf[0], 7);
}

TEST(Sum8, SumsAndNegatesModulo256) {
  const std::array<uint8_t, 4> b = {0x10, 0x83, 0x40, 0x3D};
  EXPECT_EQ(common::Sum8(b), 0x10);  // 0x110 mod 256
  // The sum 0x10 and its negation 0xF0 add up to 0x100 as int, so the cast is needed to reach 0.
  EXPECT_EQ(static_cast<uint8_t>(common::Sum8(b) + common::NegSum8(b)), 0);
}

}  // namespace
