/*
 * Drives the housekeeping code tick by tick without sleeping and checks at which tick an effect
 * appears. The link and time zone tests call check_comm_link through ticks; the schedule test
 * calls housekeeping_step, which also runs the slower jobs. State passes through the shared status
 * records, which the tests write and read directly, and files go through a fresh_root. Several
 * limits are tested on both sides: the last tick without the effect, then one more.
 */
#include "mountd/core/housekeeping.h"

#include <gtest/gtest.h>

#include "common/clock.h"
#include "mountd/core/kvo_config.h"
#include "mountd/core/payload.h"
#include "mountd/testing/fresh_root.h"

using namespace mountd::core;
using namespace mountd::testing;

namespace {

void ticks(int n) {
  for (int i = 0; i < n; ++i) check_comm_link();
}

TEST(CheckCommLink, TheRunningBitClearsAfterMoreThanFiveTicksWithoutATrackingLine) {
  fresh_root root;
  track_control.Update([](track_control_t& t) {
    t.link_count = 0;  // a line just came
    set_track_running(t, true);
    set_target_seen(t, 1);
  });
  // Five ticks bring link_count to 5, which is not yet above the limit; the sixth clears the bit.
  ticks(5);
  EXPECT_TRUE(track_running(track_control.Get()));
  ticks(1);
  track_control_t t = track_control.Get();
  EXPECT_FALSE(track_running(t));
  EXPECT_EQ(target_seen(t), 1);  // only the running bit
  ticks(30);
  EXPECT_EQ(track_control.Get().link_count, 20);  // counted up to 20
}

TEST(CheckCommLink, TheGimbalFaultBitSetsAfterTwentyTicksWithoutAReply) {
  fresh_root root;
  // The count goes from 0 to 20 here, and the fault needs more than 20.
  ticks(20);
  EXPECT_EQ(system_status.Get().fault & fault_gimbal, 0);
  ticks(1);
  EXPECT_EQ(system_status.Get().fault & fault_gimbal, fault_gimbal);
  ticks(300);
  EXPECT_EQ(gimbal_status.Get().link_count, 200);  // counted up to 200
}

TEST(CheckCommLink, RateDemandsEndAtTheEighthTickAfterTheLastAngleWords) {
  struct Case {
    uint8_t mode_code;
    bool ends;
  } cases[] = {{17, true}, {23, true}, {16, false}, {20, false}, {28, false}};
  // Codes 16, 20 and 28 are angle modes, whose demands stay in place after the eighth tick.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode_code);
    fresh_root root;
    gimbal_status.Update([&](gimbal_status_t& g) { g.mode_code = c.mode_code; });
    wrenfield_status.Update([](wrenfield_status_t& w) { w.angle_age = 0; });  // angle words just came
    payload_control.Update([](payload_control_t& p) {
      p.roll_ctrl = 10;
      p.pitch_ctrl = -200;
      p.yaw_ctrl = 300;
    });
    // Ages 1 to 7 leave the demands alone; the next tick reaches 8.
    ticks(7);
    EXPECT_EQ(payload_control.Get().pitch_ctrl, -200);
    ticks(1);
    payload_control_t p = payload_control.Get();
    EXPECT_EQ(p.roll_ctrl, c.ends ? 0 : 10);
    EXPECT_EQ(p.pitch_ctrl, c.ends ? 0 : -200);
    EXPECT_EQ(p.yaw_ctrl, c.ends ? 0 : 300);
    // Only the eighth tick ends them: a demand written later stays.
    payload_control.Update([](payload_control_t& q) { q.yaw_ctrl = 55; });
    // Takes the age from 8 up to its limit of 20, so it never equals 8 again and 55 stays.
    ticks(20);
    EXPECT_EQ(payload_control.Get().yaw_ctrl, 55);
  }
}

TEST(CheckCommLink, TheWfLinkCountsAsLostAfterMoreThanTenTicksWithoutADatagram) {
  fresh_root root;
  ticks(1);
  EXPECT_EQ(wrenfield_status.Get().link_lost, 1);  // lost from start
  EXPECT_EQ(wrenfield_status.Get().udp_age, 255);  // the start value is not counted
  wrenfield_status.Update([](wrenfield_status_t& w) { w.udp_age = 0; });
  ticks(10);
  EXPECT_EQ(wrenfield_status.Get().link_lost, 0);
  ticks(1);
  EXPECT_EQ(wrenfield_status.Get().link_lost, 1);
  ticks(20);
  EXPECT_EQ(wrenfield_status.Get().udp_age, 20);
}

TEST(SetTimeZone, TheZoneFileIsWrittenOnTheTenthTickAfterTheLastChange) {
  fresh_root root;
  root.write(zone_set_path, "0");
  system_status.Update([](system_status_t& s) { s.time_zone = 0; });

  int64_t before = move_time_zone(3);
  int64_t moved = common::ClockNow() - before;
  EXPECT_GE(moved, 3 * 3600);
  // Leaves five seconds for the real clock to run on between the two readings.
  EXPECT_LE(moved, 3 * 3600 + 5);
  EXPECT_EQ(system_status.Get().time_zone, 3);

  ticks(3);
  move_time_zone(-4);  // a second change restarts the countdown
  // Brings the countdown from 1 to 10 without a save; the earlier three ticks no longer count.
  ticks(9);
  EXPECT_EQ(root.read(zone_set_path), "0");
  ticks(1);
  EXPECT_EQ(root.read(zone_set_path), "-4");
  EXPECT_EQ(system_status.Get().zone_save, 0);

  // A marker that a second save would overwrite within the 30 ticks.
  root.write(zone_set_path, "x");
  ticks(30);
  EXPECT_EQ(root.read(zone_set_path), "x");  // written once only
}

TEST(Housekeeping, TheTickScheduleReadsTemperatureFreeSpaceAndLogsUptime) {
  fresh_root root;
  root.write(cpu_temp_path, "45678\n");
  system_status.Update([](system_status_t& s) { s.sd_free = 7; });
  housekeeping_t hk;
  // The temperature check comes at tick 20, so 19 steps leave cpu_temp at its start value.
  for (int i = 0; i < 19; ++i) housekeeping_step(hk);
  EXPECT_EQ(system_status.Get().cpu_temp, 0);
  housekeeping_step(hk);
  EXPECT_EQ(hk.count, 20);
  EXPECT_EQ(system_status.Get().cpu_temp, 456);

  // A failed read keeps the old value.
  root.write(cpu_temp_path, "");
  for (int i = 0; i < 20; ++i) housekeeping_step(hk);
  EXPECT_EQ(system_status.Get().cpu_temp, 456);

  // No card: -1 at tick 100.
  for (int i = 0; i < 59; ++i) housekeeping_step(hk);
  // The count is 99 after 20, 20 and 59 steps, so the marker value 7 is still there.
  EXPECT_EQ(system_status.Get().sd_free, 7);
  housekeeping_step(hk);
  EXPECT_EQ(hk.count, 100);
  EXPECT_EQ(system_status.Get().sd_free, -1);

  // A card (its stand-in node in the tree) gives the free space of /mnt/mmc.
  root.write(sd_card_device, "");
  root.mkdir(sd_card_mount);
  root.write(cpu_temp_path, "51000\n");
  while (hk.count != 1199) housekeeping_step(hk);
  // At 1199 the log has not been started; the next step writes the first line.
  EXPECT_FALSE(root.exists(kvo_log_path));
  housekeeping_step(hk);
  EXPECT_EQ(hk.count, 0);  // tick 1200 wraps to 0, which is a multiple of 100 and 20 too
  EXPECT_GT(system_status.Get().sd_free, 0);
  EXPECT_EQ(system_status.Get().cpu_temp, 510);
  std::string log = root.read(kvo_log_path);
  EXPECT_NE(log.find(" up "), std::string::npos) << log;
  EXPECT_NE(log.find("load average: "), std::string::npos) << log;
  EXPECT_EQ(log.back(), '\n');
}

TEST(Housekeeping, TheTemperatureIsTheLastLineInTenthsOfADegree) {
  struct Case {
    const char* file;
    std::optional<int16_t> want;
  } cases[] = {
      {"45678\n", 456}, {"12000\n61500\n", 615}, {"-5000", -50}, {"", std::nullopt}, {"warm\n", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    fresh_root root;
    root.write(cpu_temp_path, c.file);
    EXPECT_EQ(read_cpu_temp(), c.want);
  }
  // Here the file is absent, so the read itself fails, unlike the empty and non-numeric files
  // above.
  fresh_root root;
  EXPECT_EQ(read_cpu_temp(), std::nullopt);  // no thermal zone
}

}  // namespace
