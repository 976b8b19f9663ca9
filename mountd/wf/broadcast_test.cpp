/*
 * Checks the wf broadcast frames, the records behind them, the loading of the key file and the
 * checks on received frames, without any network. The broadcast tests fill the shared records with
 * known values, build frames with wf_udp_scheduling_build and open them again with a decrypting
 * cipher of the same keys. The remaining tests call the status, key and receive functions
 * directly. The records and the loaded key are global, so each test sets the values it relies on.
 */
#include "mountd/wf/broadcast.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <vector>

#include "mountd/core/addresses.h"
#include "mountd/core/device_serial.h"
#include "mountd/core/payload.h"
#include "mountd/testing/fresh_root.h"
#include "mountd/testing/wf_peers.h"
#include "mountd/wf/keys.h"
#include "mountd/wf/status.h"
#include "mountd/wf/udp.h"
#include "protocols/wf/wf_keys.h"
#include "protocols/wf/wf_messages.h"
#include "testing/wf_frames.h"

using namespace mountd::core;
using namespace mountd::wf;
using namespace mountd::testing;

namespace {

using bytes = std::vector<uint8_t>;

// Holds a broadcaster and the matching decrypting cipher. The values set here differ from one
// another where a mixed-up field would otherwise go unnoticed.
class WfBroadcast : public ::testing::Test {
 protected:
  void SetUp() override {
    const char serial[] = "0123456789ABCDEF";
    // Copies 16 characters and leaves out the terminating zero.
    std::copy(serial, serial + 16, sn.begin());
    store_local_ip("192.168.144.108");
    gimbal_status.Update([](gimbal_status_t& g) {
      g.mode_code = 19;
      g.roll = 150;
      // Angles are stored in hundredths of a degree: -3025 is read back as -30.25.
      g.pitch = -3025;
      g.yaw = 12000;
      g.aux_angle[0] = 100, g.aux_angle[1] = -200, g.aux_angle[2] = 300;
      g.model_code = 31;
      g.board_info = 0x5A;
    });
    dis_status.Update([](dis_status_t& d) {
      d.dis_on = 1;
      // In decimetres, so the frame must show 50 m.
      d.distance = 500;
    });
    gaze_control.Update([](gaze_control_t& g) {
      g.target_lon = 113.9;
      g.target_lat = 22.5;
      g.target_alt = 35.5;
    });
    system_status.Update([](system_status_t& s) {
      s.flags = 0x300;
      s.time_zone = -5;
      s.cpu_temp = 482;
      s.sd_free = 12.75f;
    });
    camera_status.Update([](camera_status_t& c) {
      // The frame carries ten times the zoom, here 25.
      c.total_zoom = 2.5f;
      c.pip_enabled = 1;
      c.pip_type = 3;
      c.osd_on = 1;
      c.isp_profile = 2;
      c.record_seconds = 3600;
    });
    detect_status.Update([](detect_status_t& d) { d.tracking_available = 1; });
    b_.enc = std::make_unique<wf::cipher>(wf::default_keys, wf::direction::encrypt);
  }

  // The next broadcast frame, opened: its inner frame (empty when it does not pass the checks).
  bytes next(wf::inner_view* view = nullptr) {
    // Advances the cycle by one position, so the sequence seen depends on how often next was
    // called before.
    auto frame = wf_udp_scheduling_build(b_);
    // Keeps the sealed bytes for the size and openssl checks, since the next build overwrites the
    // broadcaster's buffer.
    last_ = bytes(frame.begin(), frame.end());
    wf::inner_view v;
    if (wf::open_frame(dec_, frame, work_, v, true) != wf::verdict::ok) return {};
    if (view) *view = v;
    // A copy, which outlives the next call; the payload in the caller's view points into work_ and
    // does not.
    return bytes(v.bytes.begin(), v.bytes.end());
  }

  fresh_root root_;
  wf_broadcast_t b_;
  wf::cipher dec_{wf::default_keys, wf::direction::decrypt};
  bytes last_;
  bytes work_ = bytes(2064);  // the views of the last opened frame point here
};

// Runs two full cycles, so that the wrap from 50 to 0 is covered twice.
TEST_F(WfBroadcast, A51FrameCycleCarriesDeviceInfoAtZeroAndSystemStatusAt25) {
  std::vector<int> device_info, system_status_at;
  for (int i = 0; i < 102; ++i) {
    wf::inner_view v;
    ASSERT_FALSE(next(&v).empty()) << i;
    // The counter advances before the build: i = 0 gives 1, i = 49 gives 50 and i = 50 gives 0.
    const int expected_sequence = (i + 1) % 51;  // the first frame carries 1
    EXPECT_EQ(v.sequence, expected_sequence) << i;
    switch (v.type) {
      case 0:
        device_info.push_back(i);
        EXPECT_EQ(v.sequence, 0);
        break;
      case 11:
        system_status_at.push_back(i);
        EXPECT_EQ(v.sequence, 25);
        EXPECT_EQ(v.n, 74);
        // 74 payload bytes and 12 of header and CRC make 86, padded to 96 for the 16-byte cipher
        // blocks; 6 bytes outside the encryption give 102.
        EXPECT_EQ(last_.size(), 102u);
        break;
      case 1:
        EXPECT_EQ(v.n, 68);
        // 68 + 12 is 80, already a multiple of 16, so only the 6 outer bytes are added.
        EXPECT_EQ(last_.size(), 86u);
        break;
      default:
        ADD_FAILURE() << "type " << v.type;
    }
  }
  // Index i carries (i + 1) % 51, which is 0 at 50 and 101, and 25 at 24 and 75.
  EXPECT_EQ(device_info, (std::vector<int>{50, 101}));
  EXPECT_EQ(system_status_at, (std::vector<int>{24, 75}));
}

TEST_F(WfBroadcast, EveryFieldComesFromTheSharedRecords) {
  wf::inner_view v;
  ASSERT_FALSE(next(&v).empty());
  auto g = wf::decode_gimbal_status(v.payload);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->mode, 2);  // type code 19
  EXPECT_FLOAT_EQ(g->roll_deg, 1.5f);
  EXPECT_FLOAT_EQ(g->pitch_deg, -30.25f);
  EXPECT_FLOAT_EQ(g->yaw_deg, 120.0f);
  // The laser is on at 50 m, yet only the on bit may appear; the distance bits belong to the
  // query's answer.
  EXPECT_EQ(g->rangefinder_bits, wf::rangefinder_on_bit);  // bits 2-7 zero in the broadcast
  EXPECT_EQ(g->target_lon_deg, 113.9);
  EXPECT_EQ(g->target_lat_deg, 22.5);
  EXPECT_FLOAT_EQ(g->target_alt_m, 35.5f);
  EXPECT_FLOAT_EQ(g->distance_m, 50.0f);
  EXPECT_EQ(g->system_flags, 0x300u);
  EXPECT_EQ(g->zoom_x10, 25);
  EXPECT_EQ(g->reply_words, (std::array<int16_t, 3>{100, -200, 300}));
  EXPECT_EQ(g->mark, 10);
  EXPECT_EQ(g->pip_code, 3);
  EXPECT_EQ(g->time_zone_h, -5);
  EXPECT_TRUE(g->tracking_available);
  EXPECT_TRUE(g->osd_on);
  EXPECT_EQ(g->isp_profile, 2);

  while (v.sequence != 25) ASSERT_FALSE(next(&v).empty());
  auto s = wf::decode_system_status(v.payload);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->cpu_temp_dc, 482);
  EXPECT_FLOAT_EQ(s->sd_free_gib, 12.75f);
  EXPECT_EQ(s->record_s, 3600);

  while (v.sequence != 0) ASSERT_FALSE(next(&v).empty());
  auto d = wf::decode_device_info(v.payload);
  ASSERT_TRUE(d);
  EXPECT_EQ(std::string(d->serial.begin(), d->serial.end()), "0123456789ABCDEF");
  EXPECT_EQ(d->model_code, 31);
  EXPECT_EQ(d->board_info, 0x5A);
  EXPECT_EQ(d->clock, wf::clock_state::waiting);  // clock settings from the aircraft still allowed
  EXPECT_EQ(d->fixed, wf::device_info_fixed);
  EXPECT_EQ(d->address, (wf::ipv4{192, 168, 144, 108}));
  EXPECT_EQ(d->stream, "rtsp://192.168.144.108\n");
  // 38 fixed bytes and the stream text: 7 for the scheme, 15 for the address and 1 for the
  // newline.
  EXPECT_EQ(v.n, 38 + 23);
}

TEST_F(WfBroadcast, AnEmptyStreamAddressStillGivesDeviceInfo) {
  str_stream1.Set("");
  // Puts the broadcaster one step before the device info, as the next build wraps to position 0.
  b_.counter = 50;
  wf::inner_view v;
  ASSERT_FALSE(next(&v).empty());
  EXPECT_EQ(v.type, 0);
  EXPECT_EQ(v.n, 38);
  // 38 + 12 is 50, padded to 64, and 6 outer bytes make 70.
  EXPECT_EQ(last_.size(), 70u);
}

TEST_F(WfBroadcast, AStreamTextTooLongForTheBufferSendsNothingThatFrame) {
  // 1000 characters with the 38 fixed bytes and 12 of header and CRC come to 1050, more than the
  // 1024-byte buffer holds.
  str_stream1.Set(std::string(1000, 'x'));
  b_.counter = 50;
  EXPECT_TRUE(wf_udp_scheduling_build(b_).empty());
  // The failed frame has used up position 0, so one overlong text cannot stall the cycle.
  EXPECT_EQ(b_.counter, 0);
  EXPECT_FALSE(wf_udp_scheduling_build(b_).empty());  // the next position goes out as usual
}

TEST_F(WfBroadcast, TwoGimbalFramesFromUnchangedStateDifferOnlyBySequence) {
  // The declarators are evaluated in order, so a holds sequence 1 and b sequence 2.
  bytes a = next(), b = next();
  ASSERT_EQ(a.size(), 80u);
  ASSERT_EQ(b.size(), 80u);
  // Byte 6 is the low byte of the sequence number in the 10-byte header.
  EXPECT_EQ(a[6], 1);
  EXPECT_EQ(b[6], 2);
  // Payloads equal; header equal but for the sequence; CRC follows from it.
  EXPECT_EQ(bytes(a.begin() + 10, a.end() - 2), bytes(b.begin() + 10, b.end() - 2));
  // With the sequence made equal, no other header byte may differ. The last two bytes, the CRC,
  // are left out of both comparisons.
  b[6] = 1;
  EXPECT_EQ(bytes(a.begin(), a.begin() + 10), bytes(b.begin(), b.begin() + 10));
}

// Uses tools independent of this code base, so a mistake shared by our sealing and opening would
// still show.
TEST_F(WfBroadcast, ABroadcastFrameDecryptedByOpensslPassesPythonsCrcCheck) {
  ASSERT_FALSE(next().empty());
  const bytes frame = last_;
  bytes clear = openssl_decrypt(frame, wf::default_keys, root_.dir());
  // The 6 outer bytes are not encrypted and do not appear in the decrypted text.
  ASSERT_EQ(clear.size(), frame.size() - 6);
  EXPECT_EQ(clear[0], 0xAF);
  EXPECT_EQ(clear[1], 0xE5);
  EXPECT_TRUE(python_crc_ok(clear, root_.dir()));
  // Flips one payload bit, as byte 20 lies behind the header.
  clear[20] ^= 0x01;
  EXPECT_FALSE(python_crc_ok(clear, root_.dir()));  // the check is a real one
}

TEST_F(WfBroadcast, WithoutASocketNothingIsSent) {
  // With -1 the step uses the service's registered socket; none is registered here, so the result
  // is 0.
  EXPECT_EQ(wf_udp_scheduling_step(b_, -1), 0u);
  EXPECT_EQ(b_.counter, 1);  // the cycle goes on
}

// Any nonzero first argument means waiting, whatever the second is; only at 0 does the second
// decide between linked and no aircraft.
TEST(WfStatus, TheClockStateOfDeviceInfo) {
  EXPECT_EQ(wf_clock_state(2, 1), wf::clock_state::waiting);
  EXPECT_EQ(wf_clock_state(1, 0), wf::clock_state::waiting);
  EXPECT_EQ(wf_clock_state(0, 1), wf::clock_state::linked);
  EXPECT_EQ(wf_clock_state(0, 0), wf::clock_state::no_aircraft);
}

TEST(WfStatus, TheAnswerToQueryOneCarriesDistanceBitsInP13) {
  fresh_root root;
  // Bit 1 tells that the laser is on, bits 6 and 7 hold the two low bits of the whole metres, and
  // 0x3C appears in the rows where bit 6 is set. For 1230 dm that is 123 m, low bits 3, so 0xC0,
  // 0x3C and 0x02 make 0xFE. 9 dm is 0 whole metres and leaves just the on bit.
  struct {
    uint8_t on;
    uint16_t distance_dm;
    uint8_t p13;
  } cases[] = {
      {1, 1230, 0x02 | 0xC0 | 0x3C},  // 123 m: low bits 3
      {1, 20, 0x02 | 0x80},           // 2 m: low bits 2, bit 6 clear
      {0, 10, 0x40 | 0x3C},           // 1 m, laser off
      {1, 9, 0x02},                   // under a metre
  };
  for (const auto& c : cases) {
    dis_status.Update([&](dis_status_t& d) {
      d.dis_on = c.on;
      d.distance = c.distance_dm;
    });
    EXPECT_EQ(wf_gimbal_status(false).rangefinder_bits, c.p13) << c.distance_dm;
    EXPECT_EQ(wf_gimbal_status(false).mark, 0);
    // The broadcast form drops the distance bits for the same record, so only the laser flag is
    // left.
    EXPECT_EQ(wf_gimbal_status(true).rangefinder_bits, c.on ? 0x02 : 0x00) << c.distance_dm;
  }
}

TEST(WfStatus, AircraftStatusTakesTheCurrentChannelSet) {
  fresh_root root;
  carrier_status.Update([](carrier_status_t& c) {
    c.pos_valid = 1;
    c.roll = -250;
    c.acc_n = 1, c.acc_e = -2, c.acc_up = 3;
  });
  sbus_status.Update([](sbus_status_t& s) {
    for (int i = 0; i < sbus_channels; ++i) {
      // The two sets have opposite signs, so the sign of a value shows which set it came from.
      s.sbus_value[i] = int16_t(i);
      s.rc_value[i] = int16_t(-i);
    }
  });
  auto a = wf_aircraft_status();
  EXPECT_EQ(a.link, 1);
  EXPECT_FLOAT_EQ(a.roll_deg, -2.5f);
  EXPECT_EQ(a.sbus[17], 17);
  EXPECT_EQ(a.rates, (std::array<int16_t, 3>{1, -2, 3}));
  // Switches to the rc values; the same channel then reads -17 instead of 17.
  sbus_status.Update([](sbus_status_t& s) { s.rc_in_use = 1; });
  EXPECT_EQ(wf_aircraft_status().sbus[17], -17);
}

TEST(WfStatus, SettingsCarryTheNetworkAndSbusMap) {
  fresh_root root;
  store_local_ip("10.1.2.3");
  ip_addr_info.Update([](ip_addr_info_t& ip) { ip.netmask_bits = 16; });
  gateway_info.Update([](gateway_info_t& g) { g.octet = {10, 1, 0, 1}; });
  sbus_status.Update([](sbus_status_t& s) {
    // A reversed map, so that a copy which ignored the map and numbered the channels in order
    // would fail.
    for (int i = 0; i < sbus_channels; ++i) s.ch_map[i] = uint8_t(17 - i);
    s.ch_reverse[0] = 1;
    s.ch_reverse[17] = 1;
  });
  camera_status.Update([](camera_status_t& c) {
    c.max_digital_cfg = 8;
    c.max_optical = 10;
  });
  auto s = wf_settings(false);
  EXPECT_EQ(s.address, (wf::ipv4{10, 1, 2, 3}));
  EXPECT_EQ(s.prefix_bits, 16);
  EXPECT_EQ(s.gateway, (wf::ipv4{10, 1, 0, 1}));
  EXPECT_EQ(s.sbus_map[0], 17);
  // Channel i sets bit i: channel 0 gives 0x1 and channel 17 gives 0x20000.
  EXPECT_EQ(s.sbus_reverse, 0x20001u);
  EXPECT_EQ(s.max_digital, 8);
  EXPECT_EQ(s.max_optical, 10);
  // The same record with true as the argument reports both zoom limits as 0.
  auto twin = wf_settings(true);
  EXPECT_EQ(twin.max_digital, 0);
  EXPECT_EQ(twin.max_optical, 0);
  auto sa = wf_stream_address();
  EXPECT_EQ(sa.address, (wf::ipv4{10, 1, 2, 3}));
  // The stream text follows the stored address, here set by store_local_ip.
  EXPECT_EQ(sa.stream, "rtsp://10.1.2.3\n");
}

TEST(WfKeySetting, StartUpReadsAnOwnerOnlyKeyFileAndRefusesAnOpenOne) {
  fresh_root root;
  const std::string text =
      "key = 000102030405060708090a0b0c0d0e0f\n"
      "iv = 101112131415161718191a1b1c1d1e1f\n";
  root.write(wf_key_path, text);
  // Readable by group and others, which is enough for the file to be refused.
  ASSERT_EQ(chmod(root.path(wf_key_path).c_str(), 0644), 0);
  // Refused at every start, as an error that says what it leaves in force, never the key.
  for (int start = 0; start < 2; ++start) {
    testing::internal::CaptureStderr();
    load_wf_keys();
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("wf: error: /opt/site/wf_key refused (mode 0644"), std::string::npos) << log;
    EXPECT_NE(log.find("the built-in key is in use"), std::string::npos) << log;
    EXPECT_EQ(log.find("000102"), std::string::npos) << log;
  }
  // A refused file must leave both halves of the built-in pair in force, not just one.
  EXPECT_EQ(key, wf::default_keys.key);
  EXPECT_EQ(iv, wf::default_keys.iv);
  ASSERT_EQ(chmod(root.path(wf_key_path).c_str(), 0600), 0);
  load_wf_keys();
  // The last byte of the key line and the first of the iv line, which shows that both lines were
  // read in order.
  EXPECT_EQ(key[15], 0x0F);
  EXPECT_EQ(iv[0], 0x10);
  EXPECT_EQ(wf_keys().iv[15], 0x1F);
  std::filesystem::remove(root.path(wf_key_path));
  // With the file gone, loading returns to the built-in key instead of keeping the one read
  // before.
  load_wf_keys();
  EXPECT_EQ(key, wf::default_keys.key);
}

TEST(WfKeySetting, AKeyOnlyAtTheOldPlaceIsUsedAndCopiedOwnerOnlyWhereUpgradesKeepIt) {
  fresh_root root;
  const std::string text =
      "key = 202122232425262728292a2b2c2d2e2f\n"
      "iv = 303132333435363738393a3b3c3d3e3f\n";
  root.write(wf_legacy_key_path, text);
  // As an upgrade leaves it: opened to everyone, so refused, and said so.
  ASSERT_EQ(chmod(root.path(wf_legacy_key_path).c_str(), 0777), 0);
  testing::internal::CaptureStderr();
  load_wf_keys();
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("wf: error: /opt/bin/kvo/wf_key refused (mode 0777"), std::string::npos) << log;
  EXPECT_EQ(key, wf::default_keys.key);
  // A refused key must not be copied to the new place either.
  EXPECT_FALSE(std::filesystem::exists(root.path(wf_key_path)));

  ASSERT_EQ(chmod(root.path(wf_legacy_key_path).c_str(), 0600), 0);
  testing::internal::CaptureStderr();
  load_wf_keys();
  log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("wf: key copied from /opt/bin/kvo/wf_key to /opt/site/wf_key"), std::string::npos) << log;
  EXPECT_EQ(key[0], 0x20);
  EXPECT_EQ(iv[15], 0x3F);
  struct stat st {};
  ASSERT_EQ(stat(root.path(wf_key_path).c_str(), &st), 0);
  // The mask takes in the set-id and sticky bits too, so the copy must have exactly mode 0600.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // The upgrade empties /opt/bin: the copy carries the key on.
  std::filesystem::remove(root.path(wf_legacy_key_path));
  // Overwrites the key in memory, so that 0x20 below can only come from reading the copy.
  key = wf::default_keys.key;
  load_wf_keys();
  EXPECT_EQ(key[0], 0x20);
  EXPECT_EQ(iv[15], 0x3F);
}

TEST(WfUdp, ReceivedFramesAreCheckedAndCountedAndEveryDatagramFeedsTheLinkWatch) {
  fresh_root root;
  wf_udp_t u;
  u.dec = std::make_unique<wf::cipher>(wf::default_keys, wf::direction::decrypt);
  bytes frame = testkit::WfSealed(wf::command_msg{}, 9);
  wf::inner_view v;
  EXPECT_EQ(wf_udp_receive_step(u, frame, v), wf::verdict::ok);
  EXPECT_EQ(v.type, 4);
  // Counts accepted frames, so it is 1 although the frame was sealed with 9.
  EXPECT_EQ(u.sequence, 1);
  frame.back() ^= 1;  // spoils the second block, where the CRC lies
  // A nonzero age makes the reset visible: even a datagram with a bad CRC proves that the peer is
  // there and sets the age to 0.
  wrenfield_status.Update([](wrenfield_status_t& w) { w.udp_age = 7; });
  EXPECT_EQ(wf_udp_receive_step(u, frame, v), wf::verdict::bad_crc);
  EXPECT_EQ(wrenfield_status.Get().udp_age, 0);
  EXPECT_EQ(wf_udp_receive_step(u, bytes(21), v), wf::verdict::too_short);
  // Neither bad datagram moved the count of accepted frames; each shows up only under its own
  // verdict.
  EXPECT_EQ(u.sequence, 1);
  EXPECT_EQ(u.verdicts[size_t(wf::verdict::ok)], 1u);
  EXPECT_EQ(u.verdicts[size_t(wf::verdict::bad_crc)], 1u);
  EXPECT_EQ(u.verdicts[size_t(wf::verdict::too_short)], 1u);
}

}  // namespace
