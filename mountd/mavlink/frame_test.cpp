/*
 * Checks the framing layer in both directions without a serial link. Outgoing messages are filled
 * in, encoded and packed, then compared with frames recorded from another implementation; incoming
 * frames go byte by byte through a mav_parser, and the decoded fields are compared with known
 * values. The damage test surrounds a spoiled frame with noise and good frames to see that the
 * parser finds its way back and counts the cause. Each test makes its own parser, so the
 * statistics start afresh.
 */
#include "mountd/mavlink/frame.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

using namespace mountd::mavlink;

namespace {

using bytes = std::vector<uint8_t>;

// Takes two digits per byte, so "fd09" gives 0xFD, 0x09. An odd last digit is ignored, and
// std::stoul throws if a pair does not start with a hex digit.
bytes from_hex(const std::string& h) {
  bytes b;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    b.push_back(static_cast<uint8_t>(std::stoul(h.substr(i, 2), nullptr, 16)));
  return b;
}

// strncpy fills the rest of the array with zeros, which the byte comparison relies on. A text of N
// or more characters leaves no terminating NUL.
template <size_t N>
void set_text(std::array<char, N>& a, const char* s) {
  std::strncpy(a.data(), s, N);
}

// Encodes into a zeroed payload buffer, packs into a buffer of the largest frame size, then
// shrinks it to the length mav_pack returned. A refused message therefore comes back as an empty
// vector.
template <class M>
bytes pack(uint8_t sys, uint8_t comp, uint8_t seq, uint32_t id, const M& m) {
  std::array<uint8_t, mav_max_payload> p{};
  const size_t n = mav_encode(m, p);
  // ASSERT_GT needs a function returning void, so a failed encoding is recorded here and the
  // helper carries on.
  EXPECT_GT(n, 0u);
  bytes f(mav_max_frame);
  f.resize(mav_pack(sys, comp, seq, id, std::span<const uint8_t>(p.data(), n), f));
  return f;
}

// The parser belongs to the caller, who can read its statistics afterwards. One message object is
// reused for all bytes and copied out when feed reports a complete frame.
std::vector<mav_message> parse_all(const bytes& b, mav_parser& p) {
  std::vector<mav_message> out;
  mav_message m;
  for (uint8_t c : b)
    if (p.feed(c, m)) out.push_back(m);
  return out;
}

// Golden frames: made by node-mavlink 2.3.0 (MavLinkProtocolV2.serialize) from the same field
// values, with tests/peers/mavlink_golden.js.
const char* const golden_heartbeat_gimbal = "fd09000000019a000000000000001a000003033f19";
// Read from the left: start byte fd, payload length 09, two flag bytes, sequence 01, system 01,
// component 64 (100), three id bytes, nine payload bytes with type 1e (30), and two CRC bytes.
const char* const golden_heartbeat_camera = "fd090000010164000000000000001e0000030354d0";
// The length is 0x20, 32 bytes, although the full payload has 33: the last field, confirmation, is
// zero and is cut.
const char* const golden_command_long =
    "fd20000002019a4c000000008f430060ea460000000000000000000000000000000000000000ff0101016d31";
const char* const golden_command_ack = "fd0a000003019a4d0000cd00000000000000ffbeef50";
const char* const golden_camera_information =
    "fd6e0000040164030100e80300000a00000066662442004035450040354513000000800af0050b0041757276696b0000000000000000000000"
    "00000000000000000000000000000043616d657261000000000000000000000000000000000000000000000000000001313932"
    "2e3136382e3134342e313038cdf0";
const char* const golden_gimbal_information =
    "fd77000005019a1b0100efcdab8967452301e80300000a0000000a000000f3665fbff3665f3f1e3611c0f3665f3fdb0f49c0db0f4940000000"
    "00546172766f00000000000000000000000000000000000000000000000000000047494d42414c00000000000000000000000000"
    "00000000000000000000000000512d52616e6765b9aa";
const char* const golden_attitude_status =
    "fd28000006019a1d0100960000000000803f0000000000000000000000000000c07f0000c07f0000c07f00000000000001016436";
// What a flight controller sends (system 1, component 1), same tool.
const char* const in_attitude = "fd1c00000701011e000088130000cdcccc3dcdcc4cbe0000c03f00000000000000000000803ed071";
const char* const in_mount_control =
    "fd2000000801014c00000000f0c10000a0400000204100000000000000000000000000000040cd00019abe00";
// The id is sent low byte first: 1e 01 00 is 0x00011e, message 286.
const char* const in_autopilot_state =
    "fd3500000901011e010015cd5b07000000000000803f000000000000000000000000000000000000c03f000000c00000003f0000000000"
    "0000003700019a02aaf8";
const char* const in_rc_channels =
    "fd2a00000a01014100002a000000f203fc03060410041a0424042e04380442044c04560460046a0474047e0488040000000010c828de";
// Here x is ffffff7f, INT32_MAX, and the payload stops at 32 bytes after the target component 9a.
const char* const in_command_int =
    "fd2000000b01014b0000000034c2000000000000a04100000000ffffff7fd202964900000040cd00019ab43e";

TEST(MavlinkFrame, EverySentMessageMatchesTheIndependentImplementationByteForByte) {
  // Type and system_status are set here, yet the golden payload ends in 03 03, so the final
  // version byte has to come from the struct's default or the encoder.
  mav_heartbeat_t hb;
  hb.type = 26;
  hb.system_status = 3;
  EXPECT_EQ(pack(1, 154, 0, mav_heartbeat, hb), from_hex(golden_heartbeat_gimbal));
  hb.type = 30;
  EXPECT_EQ(pack(1, 100, 1, mav_heartbeat, hb), from_hex(golden_heartbeat_camera));

  mav_command_long_t cl;
  cl.command = 511;
  cl.target_system = 1;
  cl.target_component = 1;
  cl.param[0] = 286;
  cl.param[1] = 30000;
  EXPECT_EQ(pack(1, 154, 2, mav_command_long, cl), from_hex(golden_command_long));

  mav_command_ack_t ack;
  ack.command = 205;
  ack.target_system = 255;
  ack.target_component = 190;
  EXPECT_EQ(pack(1, 154, 3, mav_command_ack, ack), from_hex(golden_command_ack));

  mav_camera_information_t ci;
  // These figures are written out rather than taken from camera_information() in link.cpp, so a
  // change there neither reaches nor fails this test.
  ci.time_boot_ms = 1000;
  ci.firmware_version = 10;
  ci.focal_length = 41.1f;
  ci.sensor_size_h = ci.sensor_size_v = 2900.0f;
  ci.flags = 19;
  ci.resolution_h = 2688;
  ci.resolution_v = 1520;
  ci.cam_definition_version = 11;
  set_text(ci.vendor_name, "Aurvik");
  set_text(ci.model_name, "Camera");
  ci.lens_id = 1;
  set_text(ci.cam_definition_uri, "192.168.144.108");
  EXPECT_EQ(pack(1, 100, 4, mav_camera_information, ci), from_hex(golden_camera_information));

  mav_gimbal_device_information_t gi;
  gi.uid = 0x0123456789ABCDEFull;
  gi.time_boot_ms = 1000;
  gi.firmware_version = gi.hardware_version = 10;
  // The digits must round to the very float the tool used: 0.87266463 is 3f5f66f3, seen in the
  // golden frame as f3665f3f.
  gi.roll_min = -0.87266463f;
  gi.roll_max = 0.87266463f;
  gi.pitch_min = -2.2689280f;
  gi.pitch_max = 0.87266463f;
  gi.yaw_min = -3.1415927f;
  gi.yaw_max = 3.1415927f;
  set_text(gi.vendor_name, "Tarvo");
  set_text(gi.model_name, "GIMBAL");
  set_text(gi.custom_name, "Q-Range");
  EXPECT_EQ(pack(1, 154, 5, mav_gimbal_device_information, gi), from_hex(golden_gimbal_information));

  mav_gimbal_device_attitude_status_t st;
  st.time_boot_ms = 150;
  st.q[0] = 1;
  // NaN is unequal to itself as a float, so it can be checked here just because whole frames are
  // compared as bytes; the expected pattern is 0000c07f.
  st.angular_velocity_x = st.angular_velocity_y = st.angular_velocity_z = NAN;
  st.target_system = st.target_component = 1;
  EXPECT_EQ(pack(1, 154, 6, mav_gimbal_device_attitude_status, st), from_hex(golden_attitude_status));
}

TEST(MavlinkFrame, FlightControllerMessagesDecodeWithTheirTruncatedPayloadsZeroExtended) {
  mav_parser p;
  bytes all;
  for (const char* h : {in_attitude, in_mount_control, in_autopilot_state, in_rc_channels, in_command_int}) {
    const bytes b = from_hex(h);
    all.insert(all.end(), b.begin(), b.end());
  }
  // The five frames lie back to back in one stream, so the parser must be ready for a new start
  // byte directly after a CRC. The results keep the order of the list above.
  const auto got = parse_all(all, p);
  ASSERT_EQ(got.size(), 5u);

  mav_attitude_t att;
  mav_decode(got[0].view(), att);
  EXPECT_EQ(got[0].sysid, 1);
  EXPECT_EQ(got[0].seq, 7);
  EXPECT_EQ(att.time_boot_ms, 5000u);
  EXPECT_FLOAT_EQ(att.pitch, -0.2f);
  EXPECT_FLOAT_EQ(att.yawspeed, 0.25f);

  mav_command_long_t cl;
  ASSERT_LT(got[1].wire_len, 33);  // the zero confirmation was cut
  mav_decode(got[1].view(), cl);
  EXPECT_EQ(cl.command, 205);
  EXPECT_EQ(cl.target_component, 154);
  EXPECT_FLOAT_EQ(cl.param[0], -30);
  EXPECT_FLOAT_EQ(cl.param[6], 2);
  EXPECT_EQ(cl.confirmation, 0);

  mav_autopilot_state_for_gimbal_device_t ap;
  mav_decode(got[2].view(), ap);
  EXPECT_EQ(ap.time_boot_us, 123456789u);
  EXPECT_FLOAT_EQ(ap.vy, -2);
  EXPECT_EQ(ap.estimator_status, 0x37);
  EXPECT_EQ(ap.landed_state, 2);
  // The received payload ends with landed_state 02. The angular velocity behind it was not sent
  // and must read as zero.
  EXPECT_EQ(ap.angular_velocity_z, 0);

  mav_rc_channels_t rc;
  mav_decode(got[3].view(), rc);
  EXPECT_EQ(rc.chancount, 16);
  EXPECT_EQ(rc.chan[0], 1010);
  EXPECT_EQ(rc.chan[15], 1160);
  EXPECT_EQ(rc.chan[16], 0);
  EXPECT_EQ(rc.rssi, 200);

  mav_command_int_t ci;
  mav_decode(got[4].view(), ci);
  // The decoder passes the "no value" marker through unchanged; on_command_int in link.cpp turns
  // it into NaN.
  EXPECT_EQ(ci.x, INT32_MAX);
  EXPECT_EQ(ci.y, 1234567890);
  EXPECT_FLOAT_EQ(ci.z, 2);
  EXPECT_FLOAT_EQ(ci.param1, -45);
  EXPECT_EQ(p.stats().frames, 5u);
}

TEST(MavlinkFrame, DamagedFramesAreDroppedAndTheNextGoodOneIsFound) {
  const bytes good = from_hex(in_attitude);
  struct damage {
    const char* name;
    bytes frame;
    // Names the statistic that must rise by one, or is null where the outcome depends on how the
    // broken frame joins the next.
    uint32_t mav_parser_stats::*counter;
  };
  bytes bad_crc = good;
  // Index 15 lies in the payload behind the ten header bytes, so length and id stay intact and the
  // checksum alone exposes the change.
  bad_crc[15] ^= 0x40;
  bytes unknown = from_hex(in_attitude);
  unknown[7] = 0x99;  // id 0x99 is not ours
  bytes signed_frame = good;
  // Bit 0 of the first flag byte announces a signature, but none is appended. The parser has to
  // drop the frame without waiting for one, or it would eat into the next good frame.
  signed_frame[2] = 0x01;
  // The header announces 28 payload bytes, 40 in total, but 20 are present. The missing 20 are
  // taken from the first good frame, which is why a second one follows.
  bytes short_frame(good.begin(), good.begin() + 20);
  const damage cases[] = {
      {"bad CRC", bad_crc, &mav_parser_stats::bad_crc},
      {"unknown id", unknown, &mav_parser_stats::unknown_id},
      {"signed", signed_frame, &mav_parser_stats::signed_dropped},
      {"short, then noise", short_frame, nullptr},
  };
  for (const damage& d : cases) {
    SCOPED_TRACE(d.name);
    mav_parser p;
    // 0xFE is the start byte of MAVLink 1 and must not be mistaken for the start of a frame here.
    bytes in = {0x00, 0xFE, 0x55};  // noise before
    in.insert(in.end(), d.frame.begin(), d.frame.end());
    in.insert(in.end(), good.begin(), good.end());
    in.insert(in.end(), good.begin(), good.end());
    const auto got = parse_all(in, p);
    // A short frame swallows part of the next; one good frame always comes through.
    EXPECT_GE(got.size(), 1u);
    for (const auto& m : got) EXPECT_EQ(m.msgid, mav_attitude);
    if (d.counter) {
      EXPECT_EQ(p.stats().*d.counter, 1u);
      EXPECT_EQ(got.size(), 2u);
    }
  }
}

TEST(MavlinkFrame, PackingCutsTrailingZerosButKeepsOneByte) {
  mav_command_ack_t ack;  // all zero
  const bytes f = pack(3, 4, 5, mav_command_ack, ack);
  // The ten-byte zero payload shrinks to a single byte, so the frame has 13 bytes: 10 of header, 1
  // of payload and 2 of CRC.
  ASSERT_EQ(f.size(), mav_header_bytes + 1 + mav_crc_bytes);
  EXPECT_EQ(f[1], 1);
  mav_parser p;
  const auto got = parse_all(f, p);
  ASSERT_EQ(got.size(), 1u);
  // On the receiving side the view is back at the message's full ten bytes.
  EXPECT_EQ(got[0].view().size(), 10u);
  // Longer than the message: refused.
  std::array<uint8_t, 11> too_long{};
  bytes out(mav_max_frame);
  EXPECT_EQ(mav_pack(1, 1, 0, mav_command_ack, too_long, out), 0u);
  // One byte would be an acceptable length, so the refusal here comes from the id.
  EXPECT_EQ(mav_pack(1, 1, 0, 0x99, std::span<const uint8_t>(too_long.data(), 1), out), 0u);
}

}  // namespace
