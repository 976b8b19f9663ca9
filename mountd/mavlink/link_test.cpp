/*
 * Drives the MAVLink link end to end without a serial port: each fixture test feeds packed frames
 * in through the port-0 decoder, runs housekeeping cycles by hand and then reads back the shared
 * records and the frames sent out. Outgoing frames are caught by a replacement for mavlink_output,
 * parsed again and kept in a global list. Nothing here starts a thread, so time passes only as
 * tests call mavlink_setting_step, and ages and request times can be counted in whole ticks. The
 * state under test is global, so the fixture resets it before each test. A last test outside the
 * fixture pins the bytes of the two device descriptions.
 */
#include "mountd/mavlink/link.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "common/clock.h"
#include "mountd/gimbal/geo_pointing.h"
#include "mountd/mux/link.h"
#include "mountd/sbus/link.h"
#include "mountd/startup.h"
#include "mountd/testing/fresh_root.h"
#include "mountd/user/protocol.h"

using namespace mountd::core;
using namespace mountd::mux;
using namespace mountd::gimbal;
using namespace mountd::sbus;
using namespace mountd::user;
using namespace mountd::mavlink;
using namespace mountd::testing;
using mountd::wire_mux_line;

namespace {

// These are globals because mavlink_output is a plain function pointer and its replacement cannot
// carry state. The parser keeps its state between calls, so SetUp resets it together with the
// list.
std::vector<mav_message> g_sent;
mav_parser g_sent_parser;

// Parses the sent bytes back instead of storing them raw, so a frame that mav_parser does not
// accept never reaches g_sent and shows up in a test as a message not sent.
void capture(std::span<const uint8_t> frame) {
  mav_message m;
  for (uint8_t b : frame)
    if (g_sent_parser.feed(b, m)) g_sent.push_back(m);
}

// Deliberately different from 1, the system id mountd starts with, so that a test can see
// mav_own_sysid take over the controller's id.
constexpr uint8_t fc_sys = 7, fc_comp = 1;

// Handles the message on the calling thread, so changed records and any reply in g_sent can be
// checked as soon as it returns. The default sender is the flight controller; tests pass another
// sys and comp to check where an acknowledgement is addressed.
template <class M>
void receive(uint32_t id, const M& m, uint8_t sys = fc_sys, uint8_t comp = fc_comp) {
  std::array<uint8_t, mav_max_payload> p{};
  const size_t n = mav_encode(m, p);
  std::array<uint8_t, mav_max_frame> f;
  const size_t len = mav_pack(sys, comp, 0, id, std::span<const uint8_t>(p.data(), n), f);
  user_data_decode(f.data(), len);  // the port-0 path, as the serial link hands it on
}

void heartbeat_from(uint8_t type, uint8_t autopilot, uint8_t sys = fc_sys) {
  mav_heartbeat_t hb;
  hb.type = type;
  hb.autopilot = autopilot;
  receive(mav_heartbeat, hb, sys);
}

// Takes at most seven params, the number COMMAND_LONG holds, as the index is not checked; params
// left out keep the struct's initial value. The target system is fixed at 1, the id mountd starts
// with. The mount control test sends these after a heartbeat has moved mav_own_sysid to 7 and
// still expects them to be handled.
mav_command_long_t command(uint16_t id, std::initializer_list<float> params) {
  mav_command_long_t c;
  c.command = id;
  c.target_system = 1;
  c.target_component = mav_gimbal_compid;
  int i = 0;
  for (float v : params) c.param[i++] = v;
  return c;
}

// The acknowledgement names command 511 but not the message whose interval was requested, so the
// link has to tell from its own state which interval is meant. The target is read from
// mav_own_sysid at call time, because a heartbeat changes it.
void ack_interval(uint8_t result) {
  mav_command_ack_t a;
  a.command = 511;
  a.result = result;
  a.target_system = mav_own_sysid.load();
  a.target_component = mav_gimbal_compid;
  receive(mav_command_ack, a);
}

// Keeps the order of sending, which the request and acknowledgement tests rely on.
std::vector<mav_message> sent(uint32_t id) {
  std::vector<mav_message> out;
  for (const auto& m : g_sent)
    if (m.msgid == id) out.push_back(m);
  return out;
}

// Gives each test a reset link, an empty list of sent frames and a housekeeping state at tick 0.
// Members are constructed before SetUp runs, so the fresh root is in place when mavlink_start
// looks for a card.
class Mavlink : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_mavlink();
    reset_sbus();
    reset_user_private();
    wire_mux_line();
    reset_user_data_decode();
    g_sent.clear();
    g_sent_parser = mav_parser{};
    mavlink_output = capture;
    // Tests that need the motion log create the card first and then call mavlink_start a second
    // time.
    mavlink_start();  // no card: only the validity hooks
  }
  // Runs housekeeping ticks up to and including the next one with tick mod 20 = `phase`.
  void run_to_phase(int phase) {
    // The step has already moved t_.tick on, so adding 79 gives the tick just run, modulo 20,
    // without going negative at the wrap to 0. After tick 20 has run, t_.tick is 21 and (21 + 79)
    // % 20 is 0. At least one step runs, so a call made right after a phase goes on to the next
    // one, 20 ticks later.
    do mavlink_setting_step(t_);
    while ((t_.tick + 79) % 20 != phase);
  }
  // The param1 of each interval request sent so far.
  std::vector<int> requested() {
    // The checks inside the loop cover every COMMAND_LONG in g_sent, so one that is not an
    // interval request to the controller fails here. Clearing g_sent makes the list start afresh.
    std::vector<int> ids;
    for (const auto& m : sent(mav_command_long)) {
      mav_command_long_t c;
      mav_decode(m.view(), c);
      EXPECT_EQ(c.command, 511);
      EXPECT_EQ(c.target_system, fc_sys);
      ids.push_back(static_cast<int>(c.param[0]));
    }
    return ids;
  }
  fresh_root root_;
  mavlink_setting_t t_;
};

TEST_F(Mavlink, SilentUntilAFlightControllerHeartbeatAndAGroundStationDoesNotCount) {
  for (int i = 0; i < 40; ++i) mavlink_setting_step(t_);
  heartbeat_from(mav_type_gcs, 8, 255);
  for (int i = 0; i < 40; ++i) mavlink_setting_step(t_);
  EXPECT_TRUE(g_sent.empty());
  EXPECT_EQ(mavlink_state_get().mav_flags, 0);
  // The counter gains 50 for each step, so 80 steps give 4000, not 80 times mavlink_tick_ms. It
  // runs on with no flight controller present.
  EXPECT_EQ(system_status.Get().ms_counter, 80u * 50);
}

TEST_F(Mavlink, KnownControllerGetsBothHeartbeatsAndIntervalRequestsInOrder) {
  heartbeat_from(2, mav_autopilot_px4);
  EXPECT_EQ(mav_own_sysid.load(), fc_sys);
  EXPECT_EQ(mavlink_state_get().px4, 1);
  // Covers ticks 0 to 19, one full request period: one heartbeat from each component and a single
  // interval request are expected.
  for (int i = 0; i < 20; ++i) {
    heartbeat_from(2, mav_autopilot_px4);  // keeps the link alive
    mavlink_setting_step(t_);
  }
  const auto hbs = sent(mav_heartbeat);
  ASSERT_EQ(hbs.size(), 2u);
  mav_heartbeat_t a, b;
  mav_decode(hbs[0].view(), a);
  mav_decode(hbs[1].view(), b);
  EXPECT_EQ(hbs[0].compid, mav_gimbal_compid);
  EXPECT_EQ(a.type, 26);
  EXPECT_EQ(a.system_status, 3);
  EXPECT_EQ(hbs[1].compid, mav_camera_compid);
  EXPECT_EQ(b.type, 30);
  EXPECT_EQ(hbs[0].sysid, fc_sys);
  EXPECT_EQ(requested(), (std::vector<int>{286}));

  // Accepted 286: the next requests are 2, 33 and 65 only.
  ack_interval(0);
  // This loop and the run after it pass five request ticks, but just three more requests are
  // expected. Each round also renews the heartbeat, because 20 ticks pass per round and the
  // controller would otherwise be forgotten.
  for (int n = 0; n < 4; ++n) {
    run_to_phase(0);
    heartbeat_from(2, mav_autopilot_px4);
    ack_interval(0);
  }
  run_to_phase(0);
  EXPECT_EQ(requested(), (std::vector<int>{286, 2, 33, 65}));
  // Every interval bit is set although four of the seven messages were requested, so the other
  // three count as confirmed without a request of their own.
  EXPECT_EQ(mavlink_state_get().mav_flags, 0xFF);
}

TEST_F(Mavlink, RefusedFirstIntervalIsGivenUpAfterElevenRefusalsAndTheRestFollow) {
  heartbeat_from(2, 3);
  // The first run stops after tick 0, which already sends a request. Eleven rounds therefore send
  // 286 eleven times, each one refused, and the twelfth request moves on to message 2.
  for (int n = 0; n < 11; ++n) {
    run_to_phase(0);
    heartbeat_from(2, 3);
    ack_interval(4);
  }
  run_to_phase(0);
  const auto ids = requested();
  ASSERT_EQ(ids.size(), 12u);
  EXPECT_EQ(ids[10], 286);
  EXPECT_EQ(ids[11], 2);
  // Later refusals only repeat the request.
  ack_interval(4);
  heartbeat_from(2, 3);
  run_to_phase(0);
  EXPECT_EQ(requested().back(), 2);
}

TEST_F(Mavlink, ASilentControllerIsForgottenAndTheRequestsStartOver) {
  heartbeat_from(2, mav_autopilot_px4);
  // Accepted before any housekeeping step has run; bit 1, the value 2, belongs to the first entry
  // of mav_intervals, message 286.
  ack_interval(0);
  ASSERT_TRUE(mavlink_state_get().mav_flags & 2);
  // With no further heartbeat, 51 steps are enough for the link to count as lost, which clears the
  // confirmed intervals along with the controller itself.
  for (int i = 0; i < 51; ++i) mavlink_setting_step(t_);
  EXPECT_EQ(u2datalink_status.Get().mav_lost, 1);
  EXPECT_EQ(mavlink_state_get().mav_flags, 0);
  EXPECT_EQ(mavlink_state_get().px4, 0);
  g_sent.clear();
  heartbeat_from(2, mav_autopilot_px4);
  // The tick counter is not reset by the loss: it stands at 51, so the next request goes out at
  // tick 60.
  run_to_phase(0);
  EXPECT_EQ(requested(), (std::vector<int>{286}));
}

TEST_F(Mavlink, MountControlTargetsAnglesAndAsksForAngleModeFromTheSecondCommand) {
  heartbeat_from(2, 3);
  // Pitch and yaw change sign on the way in and roll does not: -30 becomes mount_pitch 30, and
  // further down roll 3 stays 3 while yaw -20 becomes 20. The last param, 2, is the mount mode in
  // which the angles are taken.
  receive(mav_command_long, command(205, {-30, 0, 0, 0, 0, 0, 2}), 255, 190);
  auto p = payload_control.Get();
  EXPECT_FLOAT_EQ(p.mount_pitch, 30);
  EXPECT_EQ(p.angle_mode_request, 0);  // the first only primes
  receive(mav_command_long, command(205, {-30, 0, 0, 0, 0, 0, 2}), 255, 190);
  EXPECT_EQ(payload_control.Get().angle_mode_request, 1);
  // Clearing the request by hand shows whether the next command raises it again. An unchanged
  // target must not, while a changed one must.
  payload_control.Update([](payload_control_t& c) { c.angle_mode_request = 0; });
  receive(mav_command_long, command(205, {-30, 0, 0, 0, 0, 0, 2}), 255, 190);  // same again
  EXPECT_EQ(payload_control.Get().angle_mode_request, 0);
  receive(mav_command_long, command(205, {-10, 3, -20, 0, 0, 0, 2}), 255, 190);
  p = payload_control.Get();
  EXPECT_EQ(p.angle_mode_request, 1);
  EXPECT_FLOAT_EQ(p.mount_roll, 3);
  EXPECT_FLOAT_EQ(p.mount_yaw, 20);
  // Another mount mode: acknowledged, angles untouched.
  receive(mav_command_long, command(205, {-50, 0, 0, 0, 0, 0, 3}), 255, 190);
  EXPECT_FLOAT_EQ(payload_control.Get().mount_pitch, 10);

  const auto acks = sent(mav_command_ack);
  // All five commands are answered, including the priming one, the repeated one and the one with
  // another mode.
  ASSERT_EQ(acks.size(), 5u);
  mav_command_ack_t a;
  mav_decode(acks[0].view(), a);
  EXPECT_EQ(a.command, 205);
  EXPECT_EQ(a.result, 0);
  EXPECT_EQ(a.target_system, 255);
  EXPECT_EQ(a.target_component, 190);
}

TEST_F(Mavlink, NonFiniteMountAnglesAreRefusedAndChangeNothing) {
  // A comparison with NaN is false, so a plain range check can let it through; NaN and infinity
  // are therefore both tried. Each is still answered, with result 2 instead of 0.
  receive(mav_command_long, command(205, {NAN, 0, 0, 0, 0, 0, 2}));
  receive(mav_command_long, command(205, {INFINITY, 0, 0, 0, 0, 0, 2}));
  EXPECT_FLOAT_EQ(payload_control.Get().mount_pitch, 0);
  const auto acks = sent(mav_command_ack);
  ASSERT_EQ(acks.size(), 2u);
  mav_command_ack_t a;
  mav_decode(acks[1].view(), a);
  EXPECT_EQ(a.result, 2);
}

TEST_F(Mavlink, RequestForAttitudeStatusRightAfterStartGivesTheGimbalAnglesThenTheAck) {
  // Gimbal angles are in hundredths of a degree: -9000 is -90 degrees, or -pi/2, and 4500 is 45
  // degrees, or pi/4.
  gimbal_status.Update([](gimbal_status_t& g) {
    g.roll = 0;
    g.pitch = -9000;
    g.yaw = 4500;
  });
  receive(mav_command_long, command(512, {285}), 255, 190);
  // The requested message has to go out before the acknowledgement of the request.
  ASSERT_EQ(g_sent.size(), 2u);
  EXPECT_EQ(g_sent[0].msgid, mav_gimbal_device_attitude_status);
  EXPECT_EQ(g_sent[1].msgid, mav_command_ack);
  mav_gimbal_device_attitude_status_t st;
  mav_decode(g_sent[0].view(), st);
  // NaN is how MAVLink marks a value as unknown, so the rates must not be reported as 0 here.
  EXPECT_TRUE(std::isnan(st.angular_velocity_x) && std::isnan(st.angular_velocity_y) &&
              std::isnan(st.angular_velocity_z));
  float e[3];
  Quatenion2Euler(st.q, e);
  EXPECT_NEAR(e[1], -M_PI / 2, 1e-3);
  EXPECT_NEAR(e[2], M_PI / 4, 1e-3);
  EXPECT_EQ(st.failure_flags, 0u);
  mav_command_ack_t a;
  mav_decode(g_sent[1].view(), a);
  EXPECT_EQ(a.command, 512);
}

TEST_F(Mavlink, InformationRequestsAndCaptureCommands) {
  // The descriptions take their boot time from ms_counter, so fixing it at 1234 makes the payloads
  // predictable.
  system_status.Update([](system_status_t& s) { s.ms_counter = 1234; });
  receive(mav_command_long, command(512, {283}));
  receive(mav_command_long, command(512, {259}));
  const auto gi = sent(mav_gimbal_device_information);
  const auto ci = sent(mav_camera_information);
  ASSERT_EQ(gi.size(), 1u);
  ASSERT_EQ(ci.size(), 1u);
  // The camera's answer comes from component 100 even though the request was addressed to the
  // gimbal, component 154.
  EXPECT_EQ(ci[0].compid, mav_camera_compid);
  // The whole payload is the description as sent, with the boot time of now.
  std::array<uint8_t, mav_max_payload> want{};
  mav_encode(gimbal_device_information(1234), want);
  EXPECT_TRUE(std::equal(gi[0].view().begin(), gi[0].view().end(), want.begin()));
  // Clears what the gimbal description left behind, so the camera comparison cannot meet old
  // bytes.
  want.fill(0);
  mav_encode(camera_information(1234), want);
  EXPECT_TRUE(std::equal(ci[0].view().begin(), ci[0].view().end(), want.begin()));

  struct capture_case {
    uint16_t command;
    uint8_t slot;
  };
  for (const capture_case c : {capture_case{2000, cmd_photo}, {2500, cmd_record_start}, {2501, cmd_record_stop}}) {
    SCOPED_TRACE(c.command);
    // Lets each round count just its own acknowledgement.
    g_sent.clear();
    receive(mav_command_long, command(c.command, {}));
    EXPECT_EQ(cmd_peek(), c.slot);
    ASSERT_EQ(sent(mav_command_ack).size(), 1u);
  }
  g_sent.clear();
  receive(mav_command_long, command(400, {1}));  // arm: not ours
  // A command the link does not handle gets no acknowledgement at all, not even a refusal.
  EXPECT_TRUE(g_sent.empty());
}

TEST_F(Mavlink, SystemTimeSetsTheClockOnlyWhenPlausibleAndAllowed) {
  mav_system_time_t t;
  t.time_unix_usec = 0;
  const int64_t before = common::ClockNow();
  receive(mav_system_time, t);
  t.time_unix_usec = 1000000ull * 1000000;  // 1970-01-12
  receive(mav_system_time, t);
  EXPECT_NEAR(static_cast<double>(common::ClockNow()), static_cast<double>(before), 2);
  // Rejected times must not use up the allowance: both sets are still left after the zero and the
  // 1970 stamp.
  EXPECT_EQ(u2datalink_status.Get().clock_sets_left, 2);
  t.time_unix_usec = 1700000000ull * 1000000 + 999999;
  receive(mav_system_time, t);
  EXPECT_NEAR(static_cast<double>(common::ClockNow()), 1700000000.0, 2);
  EXPECT_EQ(u2datalink_status.Get().clock_sets_left, 1);
  // Of these two, the first uses the last permitted set, and the second must leave the count at 0
  // rather than wrap it.
  receive(mav_system_time, t);
  receive(mav_system_time, t);  // a third: no longer allowed
  EXPECT_EQ(u2datalink_status.Get().clock_sets_left, 0);
}

TEST_F(Mavlink, AttitudePositionAndTheirValidity) {
  heartbeat_from(2, mav_autopilot_px4);
  mav_attitude_t a;
  a.roll = 0.1f;
  a.pitch = -0.2f;
  a.yaw = 3.0f;
  receive(mav_attitude, a);
  auto c = carrier_status.Get();
  // Radians become hundredths of a degree, cut towards zero: 0.1 rad is 5.7296 degrees, giving
  // 572, and -0.2 rad is -11.459 degrees, giving -1145.
  EXPECT_EQ(c.roll, 572);
  EXPECT_EQ(c.pitch, -1145);
  EXPECT_EQ(c.yaw, 17188);

  mav_global_position_int_t g;
  g.lat = 225000000;
  g.lon = 1139000000;
  g.alt = 100500;
  g.relative_alt = 30999;
  receive(mav_global_position_int, g);
  c = carrier_status.Get();
  EXPECT_DOUBLE_EQ(c.lat, 22.5);
  EXPECT_NEAR(c.lon, 113.9, 1e-9);
  EXPECT_FLOAT_EQ(c.alt, 100.5f);
  // Relative altitude arrives in millimetres and is cut to whole metres, so 30999 gives 30, not
  // 31.
  EXPECT_EQ(c.rel_alt, 30);
  EXPECT_TRUE(mavlink_position_valid());
  EXPECT_EQ(gaze_control.Get().gaze_flags & 0x01, 0x01);
  // The second position is 20.5 m higher than the first, 121.0 m against 100.5 m.
  g.alt = 121000;
  receive(mav_global_position_int, g);
  EXPECT_EQ(gaze_control.Get().gaze_flags & 0x08, 0x08);
  // The carrier record's own validity flag is checked after a housekeeping step, unlike
  // mavlink_position_valid, which already holds when the message has been handled.
  mavlink_setting_step(t_);
  EXPECT_EQ(carrier_status.Get().pos_valid, 1);
  // Heartbeats continue, so the controller stays known and the position has to expire by its own
  // age instead of through the loss of the link.
  for (int i = 0; i < 41; ++i) {
    heartbeat_from(2, mav_autopilot_px4);
    mavlink_setting_step(t_);
  }
  EXPECT_FALSE(mavlink_position_valid());
  EXPECT_EQ(carrier_status.Get().pos_valid, 0);
}

TEST_F(Mavlink, AutopilotStateGivesAttitudeAndAccelerationsAndBadTimeStepsAreSkipped) {
  mav_autopilot_state_for_gimbal_device_t s;
  s.estimator_status = 0x37;  // attitude, both velocities, both positions
  s.q[0] = 1;
  s.time_boot_us = 1000000;
  s.vx = 1;
  receive(mav_autopilot_state_for_gimbal_device, s);
  EXPECT_TRUE(mavlink_attitude_valid());
  EXPECT_TRUE(mavlink_position_valid());
  s.time_boot_us += 100000;  // 0.1 s later
  s.vx = 2;
  s.vy = -1;
  s.vz = 0.5f;
  receive(mav_autopilot_state_for_gimbal_device, s);
  auto c = carrier_status.Get();
  // Acceleration is the change in velocity over the time between stamps, in cm/s²: 1 m/s in 0.1 s
  // is 10 m/s², stored as 1000. The message's z axis points down, so gaining 0.5 m/s there gives
  // -500 upwards.
  EXPECT_EQ(c.acc_n, 1000);
  EXPECT_EQ(c.acc_e, -1000);
  EXPECT_EQ(c.acc_up, -500);
  // The same stamp again, and one going back: no new acceleration.
  s.vx = 50;
  // An equal stamp would mean dividing by zero and an earlier one a negative time step, so the
  // stored acceleration has to stay at 1000 in both cases.
  receive(mav_autopilot_state_for_gimbal_device, s);
  s.time_boot_us -= 50000;
  receive(mav_autopilot_state_for_gimbal_device, s);
  EXPECT_EQ(carrier_status.Get().acc_n, 1000);
  // An IMU sample while the velocities are in use leaves the accelerations alone.
  mav_scaled_imu_t imu;
  imu.xacc = 500;
  receive(mav_scaled_imu, imu);
  EXPECT_EQ(carrier_status.Get().acc_n, 1000);
  // Without the velocity bits the IMU takes over.
  s.estimator_status = 0x01;
  receive(mav_autopilot_state_for_gimbal_device, s);
  EXPECT_FALSE(mavlink_position_valid());
  imu.zacc = -1000;
  receive(mav_scaled_imu, imu);
  c = carrier_status.Get();
  // 500 mg is about 4.90 m/s², stored as 490. The attitude is level, so the x axis maps straight
  // to north.
  EXPECT_EQ(c.acc_n, 490);  // 500 mg, level
  EXPECT_EQ(c.acc_up, 0);   // -1 g on z is level flight
}

TEST_F(Mavlink, MotionLogTakesWholeLinesAndAMissingCardStopsOnlyTheLog) {
  // The log is opened only when the card is present, so the card's marker and the mount directory
  // must exist before mavlink_start runs.
  root_.write(usart_log_card, "");
  std::filesystem::create_directories(root_.path("/mnt/mmc"));
  mavlink_start();
  ASSERT_GE(mavlink_log_fd.load(), 0);
  mav_scaled_imu_t imu;
  imu.zacc = -1000;
  receive(mav_scaled_imu, imu);
  std::ifstream in(root_.path(usart_log_path));
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  // Read while the log is still open, so the line has to reach the file at once and not wait in a
  // buffer. The 1 is the sample's running count.
  EXPECT_EQ(line.rfind("imu,1,", 0), 0u) << line;
  // A full card: the write fails, the log closes, messages still count.
  const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  // Puts /dev/full, where writes fail with no space left, behind the log's existing descriptor
  // number, so the link meets the failure in its normal write. The duplicate stays open after full
  // is closed.
  dup2(full, mavlink_log_fd.load());
  close(full);
  receive(mav_scaled_imu, imu);
  EXPECT_EQ(mavlink_log_fd.load(), -1);
  receive(mav_scaled_imu, imu);
  // Counts the logged sample, the one whose write failed and the one received after the log had
  // closed.
  EXPECT_EQ(mavlink_state_get().imu_count, 3u);
}

TEST_F(Mavlink, APlantedLinkAtTheLogIsRefused) {
  root_.write(usart_log_card, "");
  std::filesystem::create_directories(root_.path("/mnt/mmc"));
  // The link's target does not exist, so an open that followed the link and created the file would
  // leave it behind; the check on /tmp/elsewhere catches that even if the descriptor ended up
  // closed.
  std::filesystem::create_symlink(root_.path("/tmp/elsewhere"), root_.path(usart_log_path));
  mavlink_start();
  EXPECT_EQ(mavlink_log_fd.load(), -1);
  EXPECT_FALSE(std::filesystem::exists(root_.path("/tmp/elsewhere")));
}

TEST_F(Mavlink, DemandsAreForgottenWhenTheirAgeReachesFive) {
  payload_control.Update([](payload_control_t& p) { p.pitch_ctrl = 300; });
  // Age 0 means a demand has just arrived. Four steps bring it to 4 and keep the demand; the fifth
  // reaches 5 and zeroes it.
  u2datalink_status.Update([](u2datalink_status_t& u) { u.demand_age = 0; });
  for (int i = 0; i < 4; ++i) mavlink_setting_step(t_);
  EXPECT_EQ(payload_control.Get().pitch_ctrl, 300);
  mavlink_setting_step(t_);
  EXPECT_EQ(payload_control.Get().pitch_ctrl, 0);
}

// The two descriptions' payloads, byte for byte.
TEST(MavlinkDescriptions, PayloadsAreByteForByteAsBefore) {
  const auto hex = [](std::span<const uint8_t> b) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string s;
    for (uint8_t v : b) {
      s += digits[v >> 4];
      s += digits[v & 0x0F];
    }
    return s;
  };
  std::array<uint8_t, mav_max_payload> out{};
  size_t n = mav_encode(gimbal_device_information(1234), out);
  EXPECT_EQ(hex(std::span<const uint8_t>(out).first(n)),
            "efcdab8967452301d20400000a0000000a000000f3665fbff3665f3f1e3611c0f3665f3fdb0f49c0db0f494000000000"
            "546172766f00000000000000000000000000000000000000000000000000000047494d42414c00000000000000000000"
            "00000000000000000000000000000000512d52616e676500000000000000000000000000000000000000000000000000"
            "00");
  out.fill(0);
  n = mav_encode(camera_information(1234), out);
  EXPECT_EQ(hex(std::span<const uint8_t>(out).first(n)),
            "d20400000a00000066662442004035450040354513000000800af0050b0041757276696b000000000000000000000000"
            "000000000000000000000000000043616d65726100000000000000000000000000000000000000000000000000000131"
            "39322e3136382e3134342e31303800000000000000000000000000000000000000000000000000000000000000000000"
            "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
            "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000");
}

}  // namespace
