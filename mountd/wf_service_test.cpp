/*
 * Drives wf_handle_frame directly, without sockets, on files under a test root. The fixture builds
 * an inner frame, hands it in as one carrier with that carrier's own command memory, and opens the
 * sealed answer with the matching cipher. The tests then look at the answer, at the shared status
 * and control records, and at the files written. Those records outlive a test, so SetUp puts the
 * network, control and angle-word state back before each one.
 */
#include "mountd/wf_service.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "mountd/housekeeping.h"
#include "mountd/kvo_config.h"
#include "mountd/net_info.h"
#include "mountd/payload.h"
#include "mountd/test_root.h"
#include "mountd/wf/wf_keys.h"
#include "mountd/wf/wf_messages.h"
#include "mountd/user_net.h"
#include "mountd/wf_udp.h"

namespace {

using bytes = std::vector<uint8_t>;

// Stands in for a real restart: SetUp installs count_restart as the hook, so a restart only raises
// this count.
int g_restarts = 0;
void count_restart() { ++g_restarts; }

class WfService : public ::testing::Test {
 protected:
  void SetUp() override {
    // The network tests read the commands back from net_apply_log_path. The settings are reloaded
    // after each change of the variable, here and in TearDown.
    setenv("PAYLOAD_NET_APPLY", "log", 1);
    common::ReloadSettings();
    g_restarts = 0;
    wf_restart_hook = count_restart;
    wf_net_step_wait_ms = 0;
    reset_wf_control();
    reset_user_net();
    wf_forget_angle_words();
    // These are the network values in force. A settings frame that repeats them leaves the network
    // alone; one that differs, if usable, changes it.
    store_local_ip("192.168.144.108");
    ip_addr_info.Update([](ip_addr_info_t& i) { i.netmask_bits = 24; });
    gateway_info.Update([](gateway_info_t& g) { g.octet = {192, 168, 144, 1}; });
  }
  void TearDown() override {
    unsetenv("PAYLOAD_NET_APPLY");
    common::ReloadSettings();
    wf_restart_hook = nullptr;
  }

  // Handles one frame of `type` as it arrives on `carrier`; the answer's inner frame, if any.
  std::optional<wf::inner_view> handle(wf_carrier carrier, uint8_t type, const bytes& payload, uint16_t seq = 7) {
    bytes inner(wf::inner_size(payload.size()));
    wf::build_inner(inner, seq, type, payload);
    wf::inner_view in;
    EXPECT_EQ(wf::parse_inner(inner, in), wf::verdict::ok);
    // Duplicates are judged against this memory, so picking it by carrier keeps UDP and TCP
    // repeats apart.
    wf_command_memory_t& mem = carrier == wf_carrier::udp ? udp_mem_ : tcp_mem_;
    // ++sequence_ numbers the answer, while seq belongs to the request and is what a calibration
    // reply quotes.
    const wf_outcome out = wf_handle_frame(carrier, mem, in, ++sequence_, enc_, answer_);
    restarted_ = out.restart;
    // A size of zero is how the service says that it sends nothing.
    if (out.answer_size == 0) return std::nullopt;
    wf::inner_view v;
    EXPECT_EQ(wf::open_frame(dec_, std::span<const uint8_t>(answer_).first(out.answer_size), work_, v, true),
              wf::verdict::ok);
    // The next call writes over answer_ and work_, so tests decode a view before they send another
    // frame.
    return v;
  }
  // Lays out a 16-byte command: the code in byte 0, the count in byte 1 and up to seven arguments
  // from byte 2. Further arguments are dropped and the remaining bytes stay zero.
  std::optional<wf::inner_view> command(wf_carrier carrier, uint8_t sub, uint8_t count, std::vector<uint8_t> args = {}) {
    bytes p(16, 0);
    p[0] = sub;
    p[1] = count;
    for (size_t i = 0; i < args.size() && i < 7; ++i) p[2 + i] = args[i];
    return handle(carrier, uint8_t(wf::msg_type::command), p);
  }
  // The selector goes out low byte first: 99 becomes 0x63, 0x00.
  std::optional<wf::inner_view> query(wf_carrier carrier, uint16_t selector) {
    return handle(carrier, uint8_t(wf::msg_type::query), {uint8_t(selector), uint8_t(selector >> 8)});
  }
  // Maps output i to channel i + 1, then puts map_first in the first place so that a test can
  // recognise its own map. The reverse mask 0x2 has only bit 1 set, which is output 2.
  bytes settings(wf::ipv4 addr, uint8_t prefix, wf::ipv4 gw, uint8_t map_first) {
    wf::settings_msg m;
    for (int i = 0; i < wf::sbus_output_channels; ++i) m.sbus_map[size_t(i)] = uint8_t(i + 1);
    m.sbus_map[0] = map_first;
    m.sbus_reverse = 0x2;
    m.address = addr;
    m.prefix_bits = prefix;
    m.gateway = gw;
    bytes p(90);
    wf::encode(m, p);
    return p;
  }

  test_root root_;
  wf::cipher enc_{wf::default_keys, wf::direction::encrypt};
  wf::cipher dec_{wf::default_keys, wf::direction::decrypt};
  wf_command_memory_t udp_mem_, tcp_mem_;
  uint16_t sequence_ = 0;
  bool restarted_ = false;
  std::array<uint8_t, wf::max_frame_size> answer_{}, work_{};
};

TEST_F(WfService, QueriesAreAnsweredPerCarrier) {
  struct row {
    uint16_t selector;
    int tcp_type, udp_type;  // -1: no answer
  };
  // TCP answers 0, 1, 10 and 11 with their own types, where UDP gives type 10 for all four. 20 and
  // 21 are the same on both, and the unknown 99 is silent on TCP but still gets 10 on UDP.
  const row rows[] = {{0, 0, 10}, {1, 1, 10}, {10, 10, 10}, {11, 11, 10}, {20, 20, 20}, {21, 21, 21}, {99, -1, 10}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.selector);
    const auto t = query(wf_carrier::tcp, r.selector);
    EXPECT_EQ(t ? int(t->type) : -1, r.tcp_type);
    const auto u = query(wf_carrier::udp, r.selector);
    EXPECT_EQ(u ? int(u->type) : -1, r.udp_type);
  }
}

TEST_F(WfService, ARepeatedCommandRunsOncePerCarrierAndOnceMoreOnTheOther) {
  EXPECT_FALSE(command(wf_carrier::udp, 1, 5));
  EXPECT_EQ(cmd_peek(), cmd_photo);
  // Empties the slot, so that a cmd_photo seen later can only come from a later frame.
  cmd_finish(cmd_photo);
  command(wf_carrier::udp, 1, 5);
  EXPECT_EQ(cmd_peek(), cmd_none);  // same code and count: a duplicate
  command(wf_carrier::tcp, 1, 5);
  EXPECT_EQ(cmd_peek(), cmd_photo);  // the TCP carrier keeps its own memory
  cmd_finish(cmd_photo);
  command(wf_carrier::udp, 1, 6);
  EXPECT_EQ(cmd_peek(), cmd_photo);  // a new count runs again
}

// Sends the same code and count three times. The repeats do not start a new calibration; they only
// fetch the stored result, which is gone after one answer.
TEST_F(WfService, CalibrationIsAnsweredAtOnceThenWithTheGimbalsResultThenNotAtAll) {
  const auto first = command(wf_carrier::udp, 0xCE, 3);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->type, uint16_t(wf::msg_type::calibration_reply));
  auto r = wf::decode_calibration_reply(first->payload);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->state, 1);
  // 7 is the default seq of handle(), the request's number and not the answer counter.
  EXPECT_EQ(r->answered_sequence, 7);
  EXPECT_EQ(payload_control.Get().calibrate_request, wf_calibrate_value);
  // The gimbal link stores its result (3) as 4 and ends the request.
  payload_control.Update([](payload_control_t& p) {
    p.calibrate_request = 0;
    p.calibrate_result = 4;
  });
  const auto second = command(wf_carrier::udp, 0xCE, 3);
  ASSERT_TRUE(second);
  r = wf::decode_calibration_reply(second->payload);
  EXPECT_EQ(r->state, 4);
  EXPECT_EQ(payload_control.Get().calibrate_request, 0);  // not executed again
  EXPECT_FALSE(command(wf_carrier::udp, 0xCE, 3));          // state 0: no answer
}

// The arguments are two corners in percent, (40, 30) and (60, 70), so the centre is (0.5, 0.5) and
// the box is 20 wide and 40 high.
TEST_F(WfService, ATrackingBoxIsScaledToTheSensorAndIgnoredWithoutTracking) {
  camera_status.Update([](camera_status_t& c) {
    c.res_x = 2560;
    c.res_y = 1440;
  });
  command(wf_carrier::tcp, 17, 1, {40, 30, 60, 70, 2});
  EXPECT_EQ(cmd_peek(), cmd_none);
  detect_status.Update([](detect_status_t& d) { d.tracking_available = 1; });
  // The count moves on to 2, because a repeat of code 17 with count 1 could be taken for a
  // duplicate of the ignored command.
  command(wf_carrier::tcp, 17, 2, {40, 30, 60, 70, 2});
  const auto t = track_control.Get();
  EXPECT_FLOAT_EQ(t.req_cx, 0.5f);
  EXPECT_FLOAT_EQ(t.req_cy, 0.5f);
  EXPECT_EQ(t.req_w, 409);  // 2560 x 0.8 x 20 x 0.01, whole part
  // The height follows the same rule: 1440 x 0.8 x 40 x 0.01 = 460.8, cut to 460.
  EXPECT_EQ(t.req_h, 460);
  EXPECT_EQ(t.start_delay, 5);
  EXPECT_EQ(cmd_peek(), cmd_track_start);
  EXPECT_EQ(payload_control.Get().gimbal_mode, 3);
}

// Address, prefix and gateway equal those from SetUp, so only the SBUS part of the frame has
// anything to change.
TEST_F(WfService, ASettingsWriteWithTheCurrentNetworkRewritesOnlyTheSbusMapAndIsAnswered) {
  const auto a = handle(wf_carrier::udp, 20, settings({192, 168, 144, 108}, 24, {192, 168, 144, 1}, 9));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->type, 20);
  EXPECT_FALSE(restarted_);
  EXPECT_EQ(g_restarts, 0);
  const std::string file = root_.read(sbus_config_path);
  ASSERT_EQ(file.size(), 36u);
  EXPECT_EQ(uint8_t(file[0]), 9);
  EXPECT_EQ(uint8_t(file[3]), 1);  // output 2 reversed
  EXPECT_EQ(sbus_status.Get().resync, 5);
  // The address file is written on a network change only, so its absence shows that the network
  // path was not taken.
  EXPECT_FALSE(root_.exists(ip_info_path));
  const auto m = wf::decode_settings(a->payload);
  EXPECT_EQ(m->sbus_map[0], 9);
}

// Only the gateway differs, yet the address is applied again too. The same frame carries 9 as its
// first map entry, and that part is dropped: the 3 stored beforehand must survive.
TEST_F(WfService, ANewGatewayChangesTheNetworkThroughCommandsAndRestartsWithoutTouchingTheMap) {
  sbus_status.Update([](sbus_status_t& s) { s.ch_map[0] = 3; });
  const auto a = handle(wf_carrier::tcp, 20, settings({192, 168, 144, 108}, 24, {192, 168, 144, 254}, 9));
  EXPECT_FALSE(a);
  EXPECT_TRUE(restarted_);
  EXPECT_EQ(g_restarts, 1);
  EXPECT_EQ(root_.read(ip_info_path),
            "ifconfig eth0 192.168.144.108 netmask 255.255.255.0\nroute add default gw 192.168.144.254\n");
  // The old route is deleted by its old gateway, .1, before the new one is added.
  EXPECT_EQ(root_.read(common::net_apply_log_path),
            "ifconfig eth0 192.168.144.108 netmask 255.255.255.0\n"
            "route del default gw 192.168.144.1\n"
            "route add default gw 192.168.144.254\n");
  EXPECT_EQ(sbus_status.Get().ch_map[0], 3);
  // The change also shuts the control sockets, so that clients have to connect again.
  EXPECT_TRUE(wf_control_closed());
}

// Each row breaks one rule. The first, for instance, has a prefix of 33, above the 32 bits of an
// IPv4 address.
TEST_F(WfService, UnusableNetworkSettingsAreRefusedAndNothingIsRun) {
  struct row {
    wf::ipv4 addr;
    uint8_t prefix;
    wf::ipv4 gw;
  };
  const row rows[] = {
      {{192, 168, 1, 5}, 33, {192, 168, 1, 1}},      // prefix
      {{192, 168, 1, 5}, 24, {10, 0, 0, 1}},         // gateway outside the subnet
      {{224, 0, 0, 5}, 24, {224, 0, 0, 1}},          // multicast
      {{192, 168, 1, 255}, 24, {192, 168, 1, 1}},    // broadcast address
      {{127, 0, 0, 2}, 8, {127, 0, 0, 1}},           // loopback
  };
  for (const row& r : rows) {
    const auto a = handle(wf_carrier::udp, 20, settings(r.addr, r.prefix, r.gw, 1));
    EXPECT_TRUE(a);  // answered with the values in force
    EXPECT_FALSE(restarted_);
  }
  EXPECT_EQ(g_restarts, 0);
  // With no command log and no address file, the refusal must have come before the first step of a
  // change.
  EXPECT_FALSE(root_.exists(common::net_apply_log_path));
  EXPECT_FALSE(root_.exists(ip_info_path));
}

// A tick is one call of check_comm_link. The second command starts the ten-tick wait afresh: nine
// ticks after it, twelve after the first, the file still holds "0", and the tenth tick writes
// "-2".
TEST_F(WfService, TwoTimeZoneCommandsThreeTicksApartWriteTheFileOnceTenTicksAfterTheSecond) {
  root_.write(zone_set_path, "0");
  const int64_t t0 = common::ClockNow();
  command(wf_carrier::udp, 14, 1, {0x20, 0, 0, 0, 0, 0, 3});
  EXPECT_EQ(system_status.Get().time_zone, 3);
  EXPECT_NEAR(common::ClockNow() - t0, 3 * 3600, 2);
  for (int i = 0; i < 3; ++i) check_comm_link();
  // The last argument is a signed hour in one byte: -2 travels as 254.
  command(wf_carrier::udp, 14, 2, {0x20, 0, 0, 0, 0, 0, uint8_t(-2)});
  // The offset counts from the original time and does not add up: going from +3 to -2 moves the
  // clock back by five hours.
  EXPECT_NEAR(common::ClockNow() - t0, -2 * 3600, 2);
  for (int i = 0; i < 9; ++i) check_comm_link();
  EXPECT_EQ(root_.read(zone_set_path), "0");
  check_comm_link();
  EXPECT_EQ(root_.read(zone_set_path), "-2");
  // A marker that a second write would replace; twenty more ticks leave it alone.
  root_.write(zone_set_path, "x");
  for (int i = 0; i < 20; ++i) check_comm_link();
  EXPECT_EQ(root_.read(zone_set_path), "x");  // once only
}

// SetUp clears the angle-word memory, and 0x7FFF equals that cleared value, so the pitch of 55
// stays. The second frame keeps the same code and count and its pitch word is applied all the
// same, so the duplicate check does not hold these words back.
TEST_F(WfService, RateWordsEqualToTheResetMemoryAreNotAppliedButADifferentWordIs) {
  gimbal_status.Update([](gimbal_status_t& g) { g.mode_code = 19; });
  payload_control.Update([](payload_control_t& p) { p.pitch_ctrl = 55; });
  bytes p(16, 0);
  p[0] = 15;
  p[1] = 1;
  p[9] = 1;
  p[12] = 0xFF, p[13] = 0x7F;  // pitch word 0x7FFF
  handle(wf_carrier::udp, 4, p);
  EXPECT_EQ(payload_control.Get().pitch_ctrl, 55);
  // Words are low byte first: 0x64, 0x00 is 100.
  p[12] = 0x64, p[13] = 0x00;  // 100
  handle(wf_carrier::udp, 4, p);
  EXPECT_EQ(payload_control.Get().pitch_ctrl, 100);
  EXPECT_EQ(wf_angle_words()[1], 100);
}

// Sends two bytes where command() sends sixteen; the code and count alone are enough for the
// centre command to run.
TEST_F(WfService, AShortCommandFrameReadsItsMissingFieldsAsZero) {
  handle(wf_carrier::udp, 4, {16, 9});  // centre, no arguments sent
  EXPECT_EQ(payload_control.Get().gimbal_cmd, 16);
  EXPECT_EQ(payload_control.Get().centre_axes, 7);
}

// The values in force already equal the defaults, and the commands still run. Here the route is
// deleted before the address is set, the reverse of the order after a settings write.
TEST_F(WfService, TheNetworkResetWritesTheDefaultsRunsItsCommandsAndRestarts) {
  reset_net_param();
  EXPECT_EQ(g_restarts, 1);
  EXPECT_EQ(root_.read(ip_info_path),
            "ifconfig eth0 192.168.144.108 netmask 255.255.255.0\nroute add default gw 192.168.144.1\n");
  EXPECT_EQ(root_.read(common::net_apply_log_path),
            "route del default gw 192.168.144.1\n"
            "ifconfig eth0 192.168.144.108 netmask 255.255.255.0\n"
            "route add default gw 192.168.144.1\n");
}

}  // namespace
