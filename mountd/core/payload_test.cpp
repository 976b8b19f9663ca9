#include "mountd/core/payload.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "testing/wait.h"

using namespace mountd::core;

namespace {

class CommandSlot : public ::testing::Test {
 protected:
  void SetUp() override { reset_shared_state(); }
  void TearDown() override { reset_shared_state(); }
};

TEST_F(CommandSlot, ANewerCodeReplacesOneNotYetServed) {
  EXPECT_EQ(cmd_post(cmd_photo), cmd_none);
  EXPECT_EQ(cmd_post(cmd_record_toggle), cmd_photo);
  EXPECT_EQ(cmd_peek(), cmd_record_toggle);
}

TEST_F(CommandSlot, AServerClearsOnlyTheCodeItServed) {
  cmd_post(cmd_track_start);
  uint8_t served = cmd_peek();
  cmd_post(cmd_track_stop);  // a link writes while the request is being made
  EXPECT_FALSE(cmd_finish(served));
  EXPECT_EQ(cmd_peek(), cmd_track_stop);
  EXPECT_TRUE(cmd_finish(cmd_track_stop));
  EXPECT_EQ(cmd_peek(), cmd_none);
}

TEST_F(CommandSlot, AServerHandsTheNextStepOn) {
  cmd_post(cmd_save_then_zoom);
  EXPECT_TRUE(cmd_finish(cmd_save_then_zoom, cmd_zoom_restore));
  EXPECT_EQ(cmd_peek(), cmd_zoom_restore);
  EXPECT_TRUE(cmd_finish(cmd_zoom_restore));
  EXPECT_EQ(cmd_peek(), cmd_none);
}

TEST_F(CommandSlot, ResetGivesEveryRecordItsStartValues) {
  cmd_post(cmd_zoom);
  sbus_status.Update([](sbus_status_t& s) {
    s.rc_all_lost = 0;
    s.resync = 0;
  });
  wrenfield_status.Update([](wrenfield_status_t& w) {
    w.udp_age = 0;
    w.link_lost = 0;
  });
  payload_control.Update([](payload_control_t& p) { p.zoom_target = 4; });
  reset_shared_state();
  EXPECT_EQ(cmd_peek(), cmd_none);
  sbus_status_t s = sbus_status.Get();
  EXPECT_EQ(s.rc_all_lost, 1);
  EXPECT_EQ(s.sbus_age, 255);
  EXPECT_EQ(s.resync, 5);
  EXPECT_EQ(wrenfield_status.Get().udp_age, 255);
  EXPECT_EQ(wrenfield_status.Get().link_lost, 1);
  u2datalink_status_t u = u2datalink_status.Get();
  EXPECT_EQ(u.user_age, 255);
  EXPECT_EQ(u.user_lost, 1);
  EXPECT_EQ(u.mav_lost, 1);
  EXPECT_EQ(u.clock_sets_left, 2);
  EXPECT_EQ(dis_status.Get().dis_config_pending, 1);
  EXPECT_EQ(payload_control.Get().zoom_target, 0);
}

TEST_F(CommandSlot, AServerThatSeesACodeSeesTheParametersWrittenBeforeIt) {
  constexpr uint16_t box_w = 409;
  std::thread link([] {
    track_control.Update([](track_control_t& t) {
      t.req_cx = 0.5f;
      t.req_w = box_w;
    });
    cmd_post(cmd_track_start);
  });
  const bool seen = testkit::WaitFor([] { return cmd_peek() == cmd_track_start; }, std::chrono::seconds(30),
                                     std::chrono::milliseconds(1));
  EXPECT_TRUE(seen);
  if (seen) {
    track_control_t t = track_control.Get();
    EXPECT_EQ(t.req_w, box_w);
    EXPECT_EQ(t.req_cx, 0.5f);
    EXPECT_TRUE(cmd_finish(cmd_track_start));
  }
  link.join();
}

// Several links post codes while one server serves them. Every code that enters the slot leaves
// it exactly once: served (the server's compare-and-exchange succeeded) or replaced by a later
// post (the post's exchange returned it). A server that cleared the slot with a plain store
// would drop codes posted meanwhile, and the books would not balance. The links post a good many
// codes, and go on until every code, and the step handed on, has been served at least once.
TEST_F(CommandSlot, NoCodeIsLostToAServersRewriteUnderLoad) {
  constexpr int writers = 4;
  constexpr uint64_t least_posts = 400000;
  const uint8_t codes[] = {cmd_photo,        cmd_record_toggle, cmd_ir_cut,         cmd_light,      cmd_zoom,
                           cmd_pip_next,     cmd_focus,         cmd_track_start,    cmd_osd,        cmd_zoom_to,
                           cmd_record_start, cmd_record_stop,   cmd_save_then_zoom, cmd_pip_select, cmd_track_stop};

  std::array<std::atomic<uint64_t>, 256> posted{}, served{}, replaced{};
  std::atomic<bool> writers_stop{false}, writers_done{false};

  std::thread server([&] {
    for (;;) {
      uint8_t code = cmd_peek();
      if (code == cmd_none) {
        if (writers_done.load()) break;
        std::this_thread::yield();
        continue;
      }
      // Read the parameters as a server does, under the record's guard.
      (void)payload_control.Read([](const payload_control_t& p) { return p.zoom_target; });
      uint8_t next = code == cmd_save_then_zoom ? cmd_zoom_restore : cmd_none;
      if (cmd_finish(code, next)) {
        served[code]++;
        if (next != cmd_none) posted[next]++;
      }
    }
  });

  std::vector<std::thread> links;
  for (unsigned w = 0; w < writers; ++w) {
    links.emplace_back([&, w] {
      for (unsigned i = 0; !writers_stop.load(); ++i) {
        uint8_t code = codes[(i * 7 + w * 3) % std::size(codes)];
        posted[code]++;
        uint8_t before = payload_control.Update([&](payload_control_t& p) {
          p.zoom_target = static_cast<float>(i);
          return cmd_post(code);  // parameters and code under the record's lock
        });
        if (before != cmd_none) replaced[before]++;
        if (i % 64 == 0) std::this_thread::yield();
      }
    });
  }
  const bool all_served = testkit::WaitFor(
      [&] {
        uint64_t posts = 0;
        for (const auto& p : posted) posts += p.load();
        return posts >= least_posts && served[cmd_zoom_restore].load() > 0 &&
               std::all_of(std::begin(codes), std::end(codes), [&](uint8_t c) { return served[c].load() > 0; });
      },
      std::chrono::seconds(60));
  writers_stop = true;
  for (std::thread& t : links) t.join();
  writers_done = true;
  server.join();

  EXPECT_EQ(cmd_peek(), cmd_none);
  uint64_t total = 0;
  for (int c = 1; c < 256; ++c) {
    EXPECT_EQ(posted[c].load(), served[c].load() + replaced[c].load()) << "code " << c;
    total += posted[c].load();
  }
  EXPECT_GT(total, 0u);
  EXPECT_TRUE(all_served) << total << " posts; the hand-over to the next step ran " << served[cmd_zoom_restore].load()
                          << " times";
}

}  // namespace
