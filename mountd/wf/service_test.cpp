/*
 * Hands single wf frames to wf_handle_frame without any socket and checks the answer, the shared
 * state records, the files under root_ and the number of restarts. Frames go through handle, which
 * builds and parses the inner frame, passes it on with the chosen carrier's duplicate memory and
 * opens the sealed answer again; command, query and settings prepare payloads for it. The state
 * records outlive a frame, so a test presets the fields its checks depend on and then reads what
 * the frame left there. Two paths need no frame of their own: check_comm_link is called once per
 * tick to let the time-zone delay run out, and the network reset is called directly.
 */
#include "mountd/wf/service.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "mountd/core/addresses.h"
#include "mountd/core/housekeeping.h"
#include "mountd/core/kvo_config.h"
#include "mountd/core/payload.h"
#include "mountd/testing/fresh_root.h"
#include "mountd/testing/wf_peers.h"
#include "mountd/user/carriers.h"
#include "mountd/wf/sockets.h"
#include "mountd/wf/udp.h"
#include "protocols/wf/wf_keys.h"
#include "protocols/wf/wf_messages.h"
#include "testing/wf_frames.h"

using namespace mountd::core;
using namespace mountd::user;
using namespace mountd::wf;
using namespace mountd::testing;

namespace {

using bytes = std::vector<uint8_t>;

// Plays both carriers in one thread. Each carrier has its own duplicate memory, while the sequence
// counter, the ciphers and the buffers serve both.
class WfService : public WfServiceFixture {
 protected:
  void SetUp() override {
    WfServiceFixture::SetUp();
    // The remembered words are shared by the whole process. Without this, a word left by an
    // earlier test could equal the one sent here and keep it from being applied.
    wf_forget_angle_words();
  }

  // Handles one frame of `type` as it arrives on `carrier`; the answer's inner frame, if any.
  std::optional<wf::inner_view> handle(wf_carrier carrier, uint8_t type, const bytes& payload, uint16_t seq = 7) {
    const bytes inner = testkit::WfInner(seq, type, payload);
    wf::inner_view in;
    EXPECT_EQ(wf::parse_inner(inner, in), wf::verdict::ok);
    wf_command_memory_t& mem = carrier == wf_carrier::udp ? udp_mem_ : tcp_mem_;
    // The service expects a counter that already includes this frame, hence the increment before
    // the call: from 20, the answer's header carries 21.
    const wf_outcome out = wf_handle_frame(carrier, mem, in, ++sequence_, enc_, answer_);
    restarted_ = out.restart;
    // An answer size of zero is how the service says that nothing is to be sent. The sealed bytes
    // are opened only when there are some.
    if (out.answer_size == 0) return std::nullopt;
    wf::inner_view v;
    EXPECT_EQ(wf::open_frame(dec_, std::span<const uint8_t>(answer_).first(out.answer_size), work_, v, true),
              wf::verdict::ok);
    // The buffers are members and are used again by the next call, so read a returned view before
    // handling another frame.
    return v;
  }
  std::optional<wf::inner_view> command(wf_carrier carrier, uint8_t sub, uint8_t count,
                                        std::vector<uint8_t> args = {}) {
    // A full-length command payload: sub-command, count, then the arguments from byte 2. At most
    // seven arguments fit, up to byte 8; tests that need later bytes build the payload themselves.
    bytes p(16, 0);
    p[0] = sub;
    p[1] = count;
    for (size_t i = 0; i < args.size() && i < 7; ++i) p[2 + i] = args[i];
    return handle(carrier, uint8_t(wf::msg_type::command), p);
  }
  std::optional<wf::inner_view> query(wf_carrier carrier, uint16_t selector) {
    // The selector travels low byte first.
    return handle(carrier, uint8_t(wf::msg_type::query), {uint8_t(selector), uint8_t(selector >> 8)});
  }
  // A settings payload whose map sends output n to channel n, except for the first output, which
  // takes map_first so that a test can recognise the map. The reverse mask 0x2 has bit 1 set, and
  // bits count from zero, so it reverses output 2.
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

  wf::cipher enc_{wf::default_keys, wf::direction::encrypt};
  // Same keys as enc_ in the opposite direction, so it opens what the service sealed.
  wf::cipher dec_{wf::default_keys, wf::direction::decrypt};
  wf_command_memory_t udp_mem_, tcp_mem_;
  uint16_t sequence_ = 0;
  // What the last handled frame asked of its carrier. It is overwritten by each call of handle,
  // unlike restarts_, which counts calls of the restart hook.
  bool restarted_ = false;
  std::array<uint8_t, wf::max_frame_size> answer_{}, work_{};
};

// Over TCP the answer's type equals the selector and an unknown selector such as 99 gets nothing.
// Over UDP only 20 and 21 select their own message; the other selectors tried, 99 included, bring
// the aircraft status, type 10.
TEST_F(WfService, QueriesAreAnsweredPerCarrier) {
  struct row {
    uint16_t selector;
    int tcp_type, udp_type;  // -1: no answer
  };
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
  // Empties the command slot, so that a second run of the same command would show up as cmd_photo
  // again.
  cmd_finish(cmd_photo);
  command(wf_carrier::udp, 1, 5);
  EXPECT_EQ(cmd_peek(), cmd_none);  // same code and count: a duplicate
  command(wf_carrier::tcp, 1, 5);
  EXPECT_EQ(cmd_peek(), cmd_photo);  // the TCP carrier keeps its own memory
  cmd_finish(cmd_photo);
  command(wf_carrier::udp, 1, 6);
  EXPECT_EQ(cmd_peek(), cmd_photo);  // a new count runs again
}

TEST_F(WfService, CalibrationIsAnsweredAtOnceThenWithTheGimbalsResultThenNotAtAll) {
  // The carrier's counter stands at 20: the answer's header carries 21, its payload the
  // command's own sequence number.
  sequence_ = 20;
  // Built by hand because command() sends sequence 7. With 0x1234 the command's own number cannot
  // be confused with the counter's 21.
  bytes calibrate(16, 0);
  // 0xCE is 206, the value of wf_calibrate_value.
  calibrate[0] = 0xCE;
  calibrate[1] = 3;
  const auto first = handle(wf_carrier::udp, uint8_t(wf::msg_type::command), calibrate, 0x1234);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->type, uint16_t(wf::msg_type::calibration_reply));
  EXPECT_EQ(first->sequence, 21);
  auto r = wf::decode_calibration_reply(first->payload);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->state, 1);
  EXPECT_EQ(r->answered_sequence, 0x1234);
  EXPECT_EQ(payload_control.Get().calibrate_request, wf_calibrate_value);
  // The gimbal link stores its result (3) as 4 and ends the request.
  payload_control.Update([](payload_control_t& p) {
    // Clearing the request as well lets the next check tell a repeat that only fetches the result
    // from one that starts calibration again, which would set the request back to 206.
    p.calibrate_request = 0;
    p.calibrate_result = 4;
  });
  // Same sub-command and count as before, so this is a duplicate. It is not executed, yet it is
  // answered with the stored result, and that answer uses the result up.
  const auto second = command(wf_carrier::udp, 0xCE, 3);
  ASSERT_TRUE(second);
  r = wf::decode_calibration_reply(second->payload);
  EXPECT_EQ(r->state, 4);
  EXPECT_EQ(payload_control.Get().calibrate_request, 0);  // not executed again
  EXPECT_FALSE(command(wf_carrier::udp, 0xCE, 3));        // state 0: no answer
}

TEST_F(WfService, ATrackingBoxIsScaledToTheSensorAndIgnoredWithoutTracking) {
  camera_status.Update([](camera_status_t& c) {
    c.res_x = 2560;
    c.res_y = 1440;
  });
  // The first four arguments are the left, top, right and bottom edges in percent of the picture.
  // Without tracking_available the box is dropped and the command slot stays empty.
  command(wf_carrier::tcp, 17, 1, {40, 30, 60, 70, 2});
  EXPECT_EQ(cmd_peek(), cmd_none);
  detect_status.Update([](detect_status_t& d) { d.tracking_available = 1; });
  // A new count, since the repeat of count 1 would be a duplicate.
  command(wf_carrier::tcp, 17, 2, {40, 30, 60, 70, 2});
  const auto t = track_control.Get();
  // The centre is a fraction of the picture: (40 + 60) / 2 is 50 percent across, and (30 + 70) / 2
  // is 50 percent down.
  EXPECT_FLOAT_EQ(t.req_cx, 0.5f);
  EXPECT_FLOAT_EQ(t.req_cy, 0.5f);
  EXPECT_EQ(t.req_w, 409);  // 2560 x 0.8 x 20 x 0.01, whole part
  // 1440 x 0.8 x 40 x 0.01 is 460.8, cut to the whole part.
  EXPECT_EQ(t.req_h, 460);
  EXPECT_EQ(t.start_delay, 5);
  EXPECT_EQ(cmd_peek(), cmd_track_start);
  EXPECT_EQ(payload_control.Get().gimbal_mode, 3);

  // Corners given right to left, or bottom to top: refused, nothing asked.
  cmd_finish(cmd_track_start);
  // The accepted box left mode 3 behind. Another value is set here so that a refused box that
  // still switched the mode would be noticed.
  payload_control.Update([](payload_control_t& p) { p.gimbal_mode = 1; });
  const uint16_t count = payload_control.Get().cmd_count;
  command(wf_carrier::tcp, 17, 3, {60, 30, 40, 70, 2});
  command(wf_carrier::tcp, 17, 4, {40, 70, 60, 30, 2});
  EXPECT_EQ(cmd_peek(), cmd_none);
  EXPECT_EQ(track_control.Get().req_w, 409);
  EXPECT_EQ(payload_control.Get().cmd_count, count);
  EXPECT_EQ(payload_control.Get().gimbal_mode, 1);
}

// The stepping gimbal (mode code 28, work mode 7) moves by word / (1.5 x the zoom of the gimbal
// command frame): the infrared picture's while it is the one used for pointing, else fov_zoom,
// at least 1; never total_zoom.
TEST_F(WfService, SteppingWordsAreDividedByTheZoomOfTheGimbalFrame) {
  struct row {
    float fov_zoom, ir_zoom, total_zoom;
    uint8_t pip_type;
    int16_t word;
    int16_t pitch;  // the demand afterwards, from 0
  };
  const row rows[] = {
      {2, 3, 4, 1, -300, -100},     // fov 2: 300 / 3
      {2, 3, 4, 2, -300, -66},      // infrared picture: 300 / 4.5
      {2, 3, 4, 3, 300, 66},        // upward, infrared picture
      {0.5f, 1, 4, 1, -300, -200},  // a zoom below 1 counts as 1
      {1, 1, 8, 4, -150, -100},
  };
  uint8_t count = 0;
  for (const row& r : rows) {
    SCOPED_TRACE(testing::Message() << "fov " << r.fov_zoom << " pip " << int{r.pip_type});
    gimbal_status.Update([](gimbal_status_t& g) {
      g.mode = 7;
      g.mode_code = 28;
      g.mount = 0x01;
      // With these limits pitch may run from -9000 to 3000, so none of the demands below, -200 to
      // 66, is cut by a limit.
      g.pitch_up_limit = -30;  // the checks take -limit x 100 as the bound on each side
      g.pitch_down_limit = 90;
      g.yaw_limit_pos = 180;
    });
    camera_status.Update([&](camera_status_t& c) {
      c.fov_zoom = r.fov_zoom;
      c.ir_zoom = r.ir_zoom;
      c.total_zoom = r.total_zoom;
      c.pip_type = r.pip_type;
    });
    // Steps add to the demand already present; from zero the result is the step alone.
    payload_control.Update([](payload_control_t& p) { p.pitch_ctrl = 0; });
    bytes p(16, 0);
    p[0] = 15;
    p[1] = ++count;
    p[9] = 1;
    // The pitch word sits in bytes 12 and 13, low byte first, beyond the reach of command(). The
    // cast to unsigned before the shift keeps the bit pattern of negative words: -300 is 0xFED4
    // and is sent as D4 FE.
    p[12] = uint8_t(r.word), p[13] = uint8_t(uint16_t(r.word) >> 8);
    handle(wf_carrier::udp, 4, p);
    EXPECT_EQ(payload_control.Get().pitch_ctrl, r.pitch);
  }
}

TEST_F(WfService, ContinuousZoomWritesItsRateKindAndSlot) {
  // Values that differ from the expected 1 and 0, so both writes can be seen.
  payload_control.Update([](payload_control_t& p) {
    p.wf_aux1 = 0;
    p.wf_aux2 = 7;
  });
  // Pretends that a zoom to a value is under way; the continuous zoom must end it by setting the
  // mode to 0.
  af_ae_control.Update([](af_ae_control_t& a) { a.zoom_mode = 2; });
  // Only the low byte of the speed word counts, read as signed: 0xFE is -2, although the whole
  // word is 254.
  command(wf_carrier::udp, 9, 1, {0, 0xFE, 0x00});  // speed word 0x00FE: rate -2
  auto p = payload_control.Get();
  EXPECT_EQ(p.zoom_dir, -2);
  EXPECT_EQ(p.wf_aux1, 1) << "zoom rate valid";
  EXPECT_EQ(p.wf_aux2, 0) << "zoom kind continuous";
  EXPECT_EQ(cmd_peek(), cmd_zoom);
  EXPECT_EQ(af_ae_control.Get().zoom_mode, 0);
  // No cmd_finish comes before this, so it is the stop itself that takes the waiting zoom out of
  // the slot.
  command(wf_carrier::udp, 9, 2, {0, 0, 0});  // stop
  EXPECT_EQ(cmd_peek(), cmd_none);
  EXPECT_EQ(payload_control.Get().zoom_dir, 0);
}

TEST_F(WfService, ZoomToAValueStartsItsPlanFromTheZoomTheStatusReports) {
  struct zoom_case {
    const char* what;
    uint8_t optical;
    float total_zoom;
    int16_t word;  // zoom x 10
    uint8_t phase;
    float optical_target, digital_target;
    int8_t dir;
    uint8_t slot;
  };
  // A 10x lens with 4x digital zoom.
  const zoom_case cases[] = {
      {"past the lens from below", 1, 2, 150, 2, 10, 1.5f, 1, cmd_none},
      {"9.96 reads as 10.0: digital down first", 1, 9.96f, 80, 4, 8, 1, -1, cmd_none},
      {"9.94 reads as 9.9: the lens alone", 1, 9.94f, 80, 1, 8, 1, 0, cmd_none},
      {"no optical lens: the executor zooms", 0, 2, 150, 0, 0, 0, 0, cmd_zoom_to},
  };
  uint8_t count = 0;
  for (const zoom_case& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears the plan of the previous case. The duplicate memory belongs to the fixture and is not
    // cleared by this, which is why the count keeps rising.
    reset_shared_state();
    camera_status.Update([&](camera_status_t& s) {
      s.optical = c.optical;
      s.max_optical = 10;
      s.max_digital = 4;
      s.total_zoom = c.total_zoom;
    });
    command(wf_carrier::udp, 9, ++count, {3, uint8_t(c.word & 0xFF), uint8_t(c.word >> 8)});
    const af_ae_control_t a = af_ae_control.Get();
    EXPECT_EQ(a.zoom_mode, c.phase);
    EXPECT_FLOAT_EQ(a.optical_target, c.optical_target);
    EXPECT_FLOAT_EQ(a.digital_target, c.digital_target);
    EXPECT_EQ(a.digital_dir, c.dir);
    EXPECT_FLOAT_EQ(payload_control.Get().zoom_target, c.word / 10.0f);
    EXPECT_EQ(cmd_peek(), c.slot);
  }
}

TEST_F(WfService, ASettingsWriteWithTheCurrentNetworkRewritesOnlyTheSbusMapAndIsAnswered) {
  // Address, prefix and gateway equal those in force; only the map differs, so the write is taken
  // as a map change.
  const auto a = handle(wf_carrier::udp, 20, settings({192, 168, 144, 108}, 24, {192, 168, 144, 1}, 9));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->type, 20);
  EXPECT_FALSE(restarted_);
  EXPECT_EQ(restarts_, 0);
  const std::string file = root_.read(sbus_config_path);
  ASSERT_EQ(file.size(), 36u);
  EXPECT_EQ(uint8_t(file[0]), 9);
  EXPECT_EQ(uint8_t(file[3]), 1);  // output 2 reversed
  EXPECT_EQ(sbus_status.Get().resync, 5);
  EXPECT_FALSE(root_.exists(ip_info_path));
  // The answer already shows the new map, so it is built after the write has taken effect.
  const auto m = wf::decode_settings(a->payload);
  EXPECT_EQ(m->sbus_map[0], 9);
}

TEST_F(WfService, ANewGatewayChangesTheNetworkThroughCommandsAndRestartsWithoutTouchingTheMap) {
  // The frame asks for 9 on this output. Finding 3 afterwards proves that a write which changes
  // the network leaves the map alone.
  sbus_status.Update([](sbus_status_t& s) { s.ch_map[0] = 3; });
  testing::internal::CaptureStdout();
  const auto a = handle(wf_carrier::tcp, 20, settings({192, 168, 144, 108}, 24, {192, 168, 144, 254}, 9));
  const std::string printed = testing::internal::GetCapturedStdout();
  for (const char* line : {"ip_cmd: ifconfig eth0 192.168.144.108 netmask 255.255.255.0\n",
                           "gate_way_del_cmd: route del default gw 192.168.144.1\n",
                           "gate_way_add_cmd: route add default gw 192.168.144.254\n", "result:0\nnet config:"})
    EXPECT_NE(printed.find(line), std::string::npos) << line << " in:\n" << printed;
  struct stat st {};
  ASSERT_EQ(stat(root_.path(ip_info_path).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u) << "executable by its owner, writable by nobody else";
  // There is no answer on this path: the sockets are shut down and the process is to restart.
  EXPECT_FALSE(a);
  EXPECT_TRUE(restarted_);
  EXPECT_EQ(restarts_, 1);
  EXPECT_EQ(root_.read(ip_info_path),
            "ifconfig eth0 192.168.144.108 netmask 255.255.255.0\nroute add default gw 192.168.144.254\n");
  // The log shows the order of execution: address first, then the old gateway out, then the new
  // one in.
  EXPECT_EQ(root_.read(common::net_apply_log_path),
            "ifconfig eth0 192.168.144.108 netmask 255.255.255.0\n"
            "route del default gw 192.168.144.1\n"
            "route add default gw 192.168.144.254\n");
  EXPECT_EQ(sbus_status.Get().ch_map[0], 3);
  EXPECT_TRUE(wf_control_closed());
}

TEST_F(WfService, UnusableNetworkSettingsAreRefusedAndNothingIsRun) {
  struct row {
    wf::ipv4 addr;
    uint8_t prefix;
    wf::ipv4 gw;
  };
  // Each row breaks the one rule named beside it. In the multicast, broadcast and loopback rows
  // the gateway lies inside the subnet, so the gateway check cannot be what refuses them.
  const row rows[] = {
      {{192, 168, 1, 5}, 33, {192, 168, 1, 1}},    // prefix
      {{192, 168, 1, 5}, 24, {10, 0, 0, 1}},       // gateway outside the subnet
      {{224, 0, 0, 5}, 24, {224, 0, 0, 1}},        // multicast
      {{192, 168, 1, 255}, 24, {192, 168, 1, 1}},  // broadcast address
      {{127, 0, 0, 2}, 8, {127, 0, 0, 1}},         // loopback
      {{192, 168, 1, 5}, 0, {192, 168, 1, 1}},     // netmask 0.0.0.0
  };
  for (const row& r : rows) {
    SCOPED_TRACE(testing::Message() << int(r.addr[0]) << "." << int(r.addr[1]) << "." << int(r.addr[2]) << "."
                                    << int(r.addr[3]) << "/" << int(r.prefix));
    const auto a = handle(wf_carrier::udp, 20, settings(r.addr, r.prefix, r.gw, 1));
    ASSERT_TRUE(a);  // answered with the values in force
    const auto m = wf::decode_settings(a->payload);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->address, (wf::ipv4{192, 168, 144, 108}));
    EXPECT_EQ(m->prefix_bits, 24);
    EXPECT_FALSE(restarted_);
  }
  EXPECT_EQ(restarts_, 0);
  EXPECT_FALSE(root_.exists(common::net_apply_log_path));
  EXPECT_FALSE(root_.exists(ip_info_path));
}

TEST_F(WfService, TwoTimeZoneCommandsThreeTicksApartWriteTheFileOnceTenTicksAfterTheSecond) {
  root_.write(zone_set_path, "0");
  const int64_t t0 = common::ClockNow();
  // The zone is the last argument, byte 8 of the payload, as a signed number of hours.
  command(wf_carrier::udp, 14, 1, {0x20, 0, 0, 0, 0, 0, 3});
  EXPECT_EQ(system_status.Get().time_zone, 3);
  EXPECT_NEAR(common::ClockNow() - t0, 3 * 3600, 2);
  for (int i = 0; i < 3; ++i) check_comm_link();
  command(wf_carrier::udp, 14, 2, {0x20, 0, 0, 0, 0, 0, uint8_t(-2)});
  // Measured from the start and not from the clock as the first command left it: going from +3 to
  // -2 moves the clock back by five hours.
  EXPECT_NEAR(common::ClockNow() - t0, -2 * 3600, 2);
  // Twelve ticks have now passed since the first command and nine since the second. The file is
  // still untouched, so the second command started the delay afresh.
  for (int i = 0; i < 9; ++i) check_comm_link();
  EXPECT_EQ(root_.read(zone_set_path), "0");
  check_comm_link();
  EXPECT_EQ(root_.read(zone_set_path), "-2");
  // A marker that a further write would replace.
  root_.write(zone_set_path, "x");
  for (int i = 0; i < 20; ++i) check_comm_link();
  EXPECT_EQ(root_.read(zone_set_path), "x");  // once only
}

TEST_F(WfService, RateWordsEqualToTheResetMemoryAreNotAppliedButADifferentWordIs) {
  gimbal_status.Update([](gimbal_status_t& g) { g.mode_code = 19; });
  payload_control.Update([](payload_control_t& p) { p.pitch_ctrl = 55; });
  bytes p(16, 0);
  p[0] = 15;
  p[1] = 1;
  p[9] = 1;
  // 0x7FFF is wf_no_word, the content of the memory after SetUp, so the word counts as unchanged
  // and the demand stays at 55.
  p[12] = 0xFF, p[13] = 0x7F;  // pitch word 0x7FFF
  handle(wf_carrier::udp, 4, p);
  EXPECT_EQ(payload_control.Get().pitch_ctrl, 55);
  p[12] = 0x64, p[13] = 0x00;  // 100
  // Sub-command and count are the same as in the frame before, yet the new word is applied: the
  // duplicate memory does not hold back angle words. With mode code 19 the word becomes the demand
  // undivided.
  handle(wf_carrier::udp, 4, p);
  EXPECT_EQ(payload_control.Get().pitch_ctrl, 100);
  EXPECT_EQ(wf_angle_words()[1], 100);
}

TEST_F(WfService, AShortCommandFrameReadsItsMissingFieldsAsZero) {
  // The payload ends after the count. The missing argument reads as zero, and zero asks for
  // centre_axes 7.
  handle(wf_carrier::udp, 4, {16, 9});  // centre, no arguments sent
  EXPECT_EQ(payload_control.Get().gimbal_cmd, 16);
  EXPECT_EQ(payload_control.Get().centre_axes, 7);
}

TEST_F(WfService, TheNetworkResetWritesTheDefaultsRunsItsCommandsAndRestarts) {
  // Returns here only because the fixture's restart hook does not end the process.
  reset_net_param();
  EXPECT_EQ(restarts_, 1);
  EXPECT_EQ(root_.read(ip_info_path),
            "ifconfig eth0 192.168.144.108 netmask 255.255.255.0\nroute add default gw 192.168.144.1\n");
  // Unlike a settings write, the reset removes the gateway before it sets the address.
  EXPECT_EQ(root_.read(common::net_apply_log_path),
            "route del default gw 192.168.144.1\n"
            "ifconfig eth0 192.168.144.108 netmask 255.255.255.0\n"
            "route add default gw 192.168.144.1\n");
}

}  // namespace
