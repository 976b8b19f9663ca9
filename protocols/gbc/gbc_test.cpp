/*
 * Checks the layout, bit packing, clamping and text of the gimbal command record. The layout test
 * fills a fresh packet from each table row, compares the first 38 bytes with hand-written hex,
 * then has a Python process compute the checksum of that same hex, so the C++ routine is not
 * judged by its own output. The remaining tests set fields directly and compare raw values,
 * decoded fields or text. The layout test fails where /usr/bin/python3 cannot run.
 */
#include "protocols/gbc/gbc.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "common/child.h"
#include "common/crc16.h"

namespace {

// A smaller n leaves the checksum off, so the rest can be compared with a table row.
std::string hex(const gbc::Frame& f, size_t n = gbc::kFrameSize) {
  std::string s;
  char b[4];
  for (size_t i = 0; i < n; ++i) {
    snprintf(b, sizeof b, "%02x", f[i]);
    s += b;
  }
  return s;
}

// The CRC of `data` (hex) as Python's binascii computes it: CRC-CCITT with initial value 0,
// which is XMODEM.
long python_crc_hqx(const std::string& data_hex) {
  // A result of -1 means that Python gave no answer; it cannot be mistaken for a checksum, which
  // lies in 0 to 65535.
  common::Child child;
  int out = -1;
  std::vector<std::string> args = {"-c", "import binascii,sys; print(binascii.crc_hqx(bytes.fromhex(sys.argv[1]), 0))",
                                   data_hex};
  if (child.Spawn("/usr/bin/python3", args, out) != 0) return -1;
  std::string text;
  char buf[64];
  // The output is read to its end before the wait, so the child cannot stall on a full pipe.
  for (ssize_t n; (n = read(out, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  close(out);
  int status = child.Wait();
  if (status != 0 || text.empty()) return -1;
  // stol stops at the newline that print appends.
  return std::stol(text);
}

// fill is a plain function pointer, so the lambdas in the table cannot capture anything.
struct FrameCase {
  const char* name;
  void (*fill)(gbc::PktTx&);
  const char* bytes;  // bytes 0-37 in hex, as laid out by hand from the frame table
};

// One hex group per frame field.
// clang-format off
const FrameCase kFrames[] = {
    {"only the sync set", [](gbc::PktTx&) {},
     "a95b" "00" "00" "000000" "000000" "000000" "00" "000000000000" "000000000000" "00000000" "00000000"
     "00000000"},
    {"the counter at 7 wraps to 0 with value 6",
     [](gbc::PktTx& p) {
       // Trig() + 1 is 8, which the 3-bit mask cuts to 0, and 6 << 3 gives 0x30.
       p.Cmd.raw = 0x07;
       p.SetCmd(gbc::GBC_CMD_TRACK);
     },
     "a95b" "30" "00" "000000" "000000" "000000" "00" "000000000000" "000000000000" "00000000" "00000000"
     "00000000"},
    {"zoom 1 puts 1000 into bits 7-30", [](gbc::PktTx& p) { p.SetZoomValue(1.0); },
     "a95b" "00" "00" "000000" "000000" "000000" "00" "000000000000" "000000000000" "00f40100" "00000000"
     "00000000"},
    {"every field set",
     [](gbc::PktTx& p) {
       p.Cmd.Assign(gbc::GBC_CMD_POINT_FOLLOW, 3);  // 0x2b
       p.Aux.SetFollowSensitivity(24);              // 0xc0
       p.Gbc[gbc::kRoll].SetWorkMode(1);            // 0x10
       p.Gbc[gbc::kPitch].SetWorkMode(1);
       p.Gbc[gbc::kPitch].SetOpType(1);  // 0x50
       p.Gbc[gbc::kPitch].OpValue = -9000;  // 0xdcd8, low byte first
       p.Gbc[gbc::kYaw].SetGoZero(true);
       p.Gbc[gbc::kYaw].SetWorkMode(2);
       p.Gbc[gbc::kYaw].SetOpType(3);  // 0xe8
       p.Gbc[gbc::kYaw].OpValue = 300;  // 0x012c
       p.Uav.SetValid(true);
       p.Uav.Angle = {100, -200, 17999};  // 0x0064 0xff38 0x464f
       p.Uav.Accel = {1, -1, 981};        // 0x0001 0xffff 0x03d5
       p.SetVertFov1x(30.2);              // 30
       p.SetZoomValue(2.5);               // 2500 << 7 = 0x0004e200, + 30 = 0x0004e21e
       // The whole word is now 0x8004e21e, sent low byte first as 1e e2 04 80.
       p.TrackStart();                    // + bit 31
       p.TrackTarget(1.5f, -0.25f);       // 0x3fc00000, 0xbe800000
     },
     "a95b" "2b" "c0" "100000" "50d8dc" "e82c01" "80" "640038ff4f46" "0100ffffd503" "1ee20480" "0000c03f"
     "000080be"},
};
// clang-format on

TEST(GimbalCommandFrame, MarshalLaysOutEveryFieldAndItsCrcAsPythonComputesIt) {
  for (const FrameCase& c : kFrames) {
    SCOPED_TRACE(c.name);
    gbc::PktTx p;
    c.fill(p);
    gbc::Frame f = p.Marshal();
    // This has to hold before the checksum is compared, because Python is given the expected hex
    // and not the marshalled bytes. An ASSERT also ends the whole test, so later rows do not run
    // after a failure.
    ASSERT_EQ(hex(f, gbc::kCrcOffset), c.bytes);
    long want = python_crc_hqx(c.bytes);
    ASSERT_GE(want, 0) << "python3 did not answer";
    EXPECT_EQ(p.Crc, want);
    EXPECT_EQ(f[38], want >> 8);  // high byte first
    EXPECT_EQ(f[39], want & 0xFF);
    // With initial value 0, no final inversion and the checksum appended high byte first, running
    // the CRC on over its own two bytes leaves 0. A receiver can check a frame the same way.
    EXPECT_EQ(common::Crc16Xmodem(f.data(), f.size()), 0);  // a whole frame checks to 0
  }
}

TEST(GimbalCommandFrame, EachMarshalIsANewBufferAndFollowsTheRecord) {
  gbc::PktTx p;
  // Frame is an array held by value, so the later change to p cannot reach a.
  gbc::Frame a = p.Marshal();
  p.SetCmd(gbc::GBC_CMD_NORMAL);
  gbc::Frame b = p.Marshal();
  EXPECT_EQ(a[2], 0x00);
  EXPECT_EQ(b[2], 0x21);  // counter 1, value 4
  EXPECT_NE(hex(a), hex(b));
}

TEST(GimbalCommandFrame, CmdCountsEveryCommandSettingAndKeepsTheValueBits) {
  gbc::Cmd c;
  // 0x33 is 00110 011 in binary: value 6 above counter 3.
  c.raw = 0x33;
  EXPECT_EQ(c.Trig(), 3);
  EXPECT_EQ(c.Value(), 6);
  uint8_t trig = c.Trig();
  // Twenty steps from 3 take the counter past 7 twice, and the alternating values show that old
  // value bits are replaced, not merged.
  for (int i = 0; i < 20; ++i) {
    gbc::GBC_CMD v = i % 2 ? gbc::GBC_CMD_NORMAL : gbc::GBC_CMD_CALIBRATE;
    c.Set(v);
    trig = (trig + 1) % 8;
    EXPECT_EQ(c.Trig(), trig);
    EXPECT_EQ(c.Value(), v);
  }
  // 31 << 3 is 0xF8, and 9 keeps only its low three bits, 1.
  c.Assign(31, 9);  // each field cut to its bits
  EXPECT_EQ(c.raw, 0xF9);
}

TEST(GimbalCommandFrame, BitFieldSettersKeepTheOtherBits) {
  gbc::Gbc axis;
  axis.SetOpType(2);
  axis.SetWorkMode(3);
  axis.SetGoZero(true);
  // 2 << 6 is 0x80, 3 << 4 is 0x30 and the zero flag is 0x08, together 0xB8.
  EXPECT_EQ(axis.raw, 0xB8);
  axis.SetWorkMode(0);
  EXPECT_EQ(axis.raw, 0x88);
  EXPECT_TRUE(axis.GoZero());
  EXPECT_EQ(axis.OpType(), 2);
  axis.SetGoZero(false);
  EXPECT_EQ(axis.raw, 0x80);

  gbc::Cam cam;
  cam.SetTargetValid(true);
  cam.SetVertFov1x(0xFF);       // low 7 bits only
  cam.SetZoomValue(0x1FFFFFF);  // 24 bits only
  // All ones shows that the 7-bit, 24-bit and 1-bit fields fill the word without a gap.
  EXPECT_EQ(cam.raw, 0xFFFFFFFFu);
  cam.SetZoomValue(1000);
  // 1000 << 7 is 0x1F400; the untouched field of view adds 0x7F and the target flag adds bit 31.
  EXPECT_EQ(cam.raw, 0x8001F47Fu);
  EXPECT_EQ(cam.VertFov1x(), 0x7F);
  EXPECT_EQ(cam.ZoomValue(), 1000u);
  cam.SetTargetValid(false);
  EXPECT_EQ(cam.raw, 0x0001F47Fu);

  gbc::Aux aux;
  aux.SetFollowSensitivity(24);
  EXPECT_EQ(aux.raw, 0xC0);
  EXPECT_EQ(aux.FollowSensitivity(), 24);
}

TEST(GimbalCommandFrame, NonFiniteOrOutOfRangeValuesNeverReachTheFrame) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Infinity gives 0 while the finite 1e9 gives the maximum. 16777.215 lands on the top of the
  // field, and 1.9999 becomes 1999.9 and then loses its fraction.
  struct Case {
    double zoom;
    uint32_t zoom_value;
  } zooms[] = {{nan, 0}, {inf, 0}, {-3, 0}, {1e9, 0xFFFFFF}, {16777.215, 16777215}, {1.9999, 1999}};
  for (const Case& c : zooms) {
    SCOPED_TRACE(c.zoom);
    gbc::PktTx p;
    p.SetZoomValue(c.zoom);
    EXPECT_EQ(p.Cam.ZoomValue(), c.zoom_value);
  }
  gbc::PktTx p;
  p.SetVertFov1x(nan);
  EXPECT_EQ(p.Cam.VertFov1x(), 0);
  p.SetVertFov1x(500);
  EXPECT_EQ(p.Cam.VertFov1x(), 127);
  p.TrackTarget(std::nanf(""), -std::numeric_limits<float>::infinity());
  EXPECT_EQ(p.Cam.TargetAngle[0], 0.0f);
  EXPECT_EQ(p.Cam.TargetAngle[1], 0.0f);
  EXPECT_EQ(gbc::ClampToInt(-40000.7, -32768, 32767), -32768);
  // Truncation goes toward zero; rounding down would give -2.
  EXPECT_EQ(gbc::ClampToInt(-1.9, -32768, 32767), -1);
}

TEST(GimbalCommandFrame, TextFormsNameTheDecodedFields) {
  gbc::PktTx p;
  p.Cmd.raw = 0x33;
  p.Gbc[gbc::kPitch].SetWorkMode(1);
  p.Gbc[gbc::kPitch].OpValue = -9000;
  p.Marshal();
  EXPECT_EQ(p.Sync.String(), "a95b");
  EXPECT_EQ(p.Cmd.String(), "trig=3 value=6");
  EXPECT_EQ(p.Gbc[gbc::kPitch].String(), "go_zero=0 work_mode=1 op_type=0 op_value=-9000");
  std::string all = p.String();
  // Only the start of each group is matched, so fields added at a group's end do not break this.
  EXPECT_NE(all.find("pitch{go_zero=0 work_mode=1"), std::string::npos) << all;
  EXPECT_NE(all.find("cam{vert_fov_1x=0 zoom_value=0 target_valid=0"), std::string::npos) << all;
}

}  // namespace
