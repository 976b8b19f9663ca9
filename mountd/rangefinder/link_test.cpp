// The laser rangefinder: its frames, and the schedule and replies against a peer on the mux
// line's pseudo-terminal, down to the distance in the wf status messages.
#include "mountd/rangefinder/link.h"

#include <gtest/gtest.h>

#include <vector>

#include "common/byte_cursor.h"
#include "mountd/core/payload.h"
#include "mountd/testing/fresh_root.h"
#include "mountd/testing/mux_peer.h"
#include "mountd/wf/status.h"

using namespace mountd::core;
using namespace mountd::rangefinder;
using namespace mountd::wf;
using namespace mountd::testing;

namespace {

using bytes = std::vector<uint8_t>;

bytes payload_of(const range_request& r) { return bytes(r.payload().begin(), r.payload().end()); }

TEST(RangeFrame, EveryRequestEndsInTheTwosComplementOfItsSum) {
  const struct {
    range_request_kind kind;
    bytes want;
  } cases[] = {
      {range_request_kind::configure, {0x10, 0x9E, 0x92, 0x00, 0x00, 0x01, 0xCF}},
      {range_request_kind::query, {0x10, 0xBE, 0x92, 0xB0}},
      {range_request_kind::switch_on, {0x10, 0x83, 0x40, 0x3D}},
      {range_request_kind::switch_off, {0x10, 0x84, 0x7C}},
      {range_request_kind::poll, {0x10, 0xC0, 0x40}},
      {range_request_kind::empty, {0x10, 0x00}},
  };
  for (const auto& c : cases) EXPECT_EQ(payload_of(range_build_request(c.kind)), c.want) << int(c.kind);
}

TEST(RangeFrame, RepliesAreCheckedAgainstASumOfExactly256) {
  const auto r = range_parse_reply(bytes{0x5A, 0x01, 0x00, 0x01, 0xF4, 0x0A});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->type, range_reply_measurement);
  EXPECT_EQ(r->distance, 500);

  const struct {
    const char* what;
    bytes reply;
  } dropped[] = {
      {"body summing to 0 with check byte 0", {0x5A, 0x01, 0x00, 0x00, 0xFF, 0x00}},
      {"check byte off by one", {0x5A, 0x01, 0x00, 0x01, 0xF4, 0x0B}},
      {"two bytes", {0x5A, 0x01}},
      {"empty", {}},
      {"65 bytes",
       [] {
         bytes b(65, 0);
         b[1] = 0x01;
         b[64] = 0xFF;
         return b;
       }()},
  };
  for (const auto& c : dropped) EXPECT_FALSE(range_parse_reply(c.reply)) << c.what;

  // 64 bytes is still a reply.
  bytes longest(64, 0);
  longest[1] = 0x01;
  longest[3] = 0x02;
  longest[63] = 0xFD;
  ASSERT_TRUE(range_parse_reply(longest));
  EXPECT_EQ(range_parse_reply(longest)->distance, 0x0200);

  // A measurement too short for its distance bytes carries no distance.
  const auto shorter = range_parse_reply(bytes{0x5A, 0x01, 0x00, 0x01, 0xFE});
  ASSERT_TRUE(shorter);
  EXPECT_EQ(shorter->byte3, 0x01);
  EXPECT_FALSE(shorter->distance);
}

class Rangefinder : public ::testing::Test {
 protected:
  void SetUp() override {
    dis_status.Update([](dis_status_t& d) { d.dis_present = 1; });
  }

  // One cycle; the request that reached the peer (checked against what the step says it sent).
  std::optional<bytes> cycle() {
    const auto sent = dis_step(link_);
    if (!sent) {
      EXPECT_TRUE(peer_.quiet());
      return std::nullopt;
    }
    const auto f = peer_.next();
    EXPECT_TRUE(f);
    if (!f) return std::nullopt;
    EXPECT_EQ(f->port, 2);
    EXPECT_EQ(f->device, 0x30);
    EXPECT_EQ(f->payload, payload_of(*sent));
    return f->payload;
  }

  fresh_root root_;
  mux_peer peer_{root_};
  dis_link_t link_;
};

const bytes configure = {0x10, 0x9E, 0x92, 0x00, 0x00, 0x01, 0xCF};
const bytes query = {0x10, 0xBE, 0x92, 0xB0};
const bytes switch_on = {0x10, 0x83, 0x40, 0x3D};
const bytes switch_off = {0x10, 0x84, 0x7C};
const bytes poll_off = {0x10, 0xC0, 0x40};
const bytes reply_500 = {0x5A, 0x01, 0x00, 0x01, 0xF4, 0x0A};
const bytes config_done = {0x5A, 0x21, 0x00, 0x10, 0xCF};

TEST_F(Rangefinder, ConfiguresUntilConfirmedThenSwitchesOnAndReportsTheDistance) {
  dis_start(link_);
  EXPECT_EQ(cycle(), configure);
  EXPECT_EQ(cycle(), query);
  EXPECT_EQ(cycle(), configure);
  // A measurement during the configuration is not read; a configuration reply without bit 4
  // does not end it.
  peer_.send(2, reply_500);
  peer_.send(2, {0x5A, 0x21, 0x00, 0x01, 0xDE});
  EXPECT_EQ(dis_status.Get().distance, 0);
  EXPECT_EQ(cycle(), query);
  peer_.send(2, config_done);
  EXPECT_EQ(dis_status.Get().dis_config_pending, 0);
  EXPECT_EQ(cycle(), poll_off);

  // The wf service asks for the laser: two switch-on requests, on after the second.
  dis_status.Update([](dis_status_t& d) { d.dis_request = 1; });
  EXPECT_EQ(cycle(), switch_on);
  EXPECT_EQ(dis_status.Get().dis_on, 0);
  EXPECT_EQ(cycle(), switch_on);
  EXPECT_EQ(dis_status.Get().dis_on, 1);
  EXPECT_TRUE(system_status.Get().flags & flag_laser);
  EXPECT_EQ(cycle(), std::nullopt) << "the laser measures by itself while on";

  dis_status.Update([](dis_status_t& d) { d.dis_age = 7; });
  peer_.send(2, reply_500);
  const dis_status_t d = dis_status.Get();
  EXPECT_EQ(d.distance, 500);
  EXPECT_EQ(d.dis_valid, 1);
  EXPECT_EQ(d.dis_age, 0);

  // The status messages read it: 50.0 m, laser on.
  const wf::gimbal_status_msg g = wf_gimbal_status(true);
  EXPECT_FLOAT_EQ(g.distance_m, 50.0f);
  EXPECT_EQ(g.rangefinder_bits, wf::rangefinder_on_bit);
  EXPECT_TRUE(g.system_flags & flag_laser);
  std::array<uint8_t, 128> wire{};
  ASSERT_EQ(wf::encode(g, wire), 68u);
  common::ByteReader p13(wire);
  p13.Seek(13);
  EXPECT_EQ(p13.U8() & wf::rangefinder_on_bit, wf::rangefinder_on_bit);
  p13.Seek(34);
  EXPECT_FLOAT_EQ(p13.F32Le(), 50.0f) << "P34-37, metres";

  // A rejected reply changes nothing; no target clears the distance.
  peer_.send(2, {0x5A, 0x01, 0x00, 0x00, 0xFF, 0x00});
  EXPECT_EQ(dis_status.Get().distance, 500);
  peer_.send(2, {0x5A, 0x01, 0x00, 0x80, 0x00, 0x7F});
  EXPECT_EQ(dis_status.Get().distance, 0);
  EXPECT_EQ(dis_status.Get().dis_valid, 0);
  peer_.send(2, reply_500);

  // Off again: two switch-off requests; the distance goes with the laser.
  dis_status.Update([](dis_status_t& d) { d.dis_request = 2; });
  EXPECT_EQ(cycle(), switch_off);
  EXPECT_EQ(dis_status.Get().distance, 500);
  EXPECT_EQ(cycle(), switch_off);
  EXPECT_EQ(dis_status.Get().distance, 0);
  EXPECT_EQ(dis_status.Get().dis_on, 0);
  EXPECT_FALSE(system_status.Get().flags & flag_laser);
  EXPECT_FLOAT_EQ(wf_gimbal_status(true).distance_m, 0.0f);
  EXPECT_EQ(cycle(), poll_off);

  // While off a measurement gives no distance.
  peer_.send(2, reply_500);
  EXPECT_EQ(dis_status.Get().distance, 0);
  EXPECT_EQ(dis_status.Get().dis_valid, 0);
}

TEST_F(Rangefinder, AnUnknownSwitchRequestSendsAnEmptyRequestAndIsForgotten) {
  dis_status.Update([](dis_status_t& d) {
    d.dis_config_pending = 0;
    d.dis_request = 7;
  });
  EXPECT_EQ(cycle(), (bytes{0x10, 0x00}));
  EXPECT_EQ(dis_status.Get().dis_request, 0);
  EXPECT_EQ(cycle(), poll_off);
}

TEST_F(Rangefinder, RepliesAreDroppedWhenTheRangefinderIsNotConfigured) {
  dis_status.Update([](dis_status_t& d) {
    d.dis_present = 0;
    d.dis_config_pending = 0;
    d.dis_on = 1;
  });
  peer_.send(2, reply_500);
  EXPECT_EQ(dis_status.Get().distance, 0);
  dis_status.Update([](dis_status_t& d) { d.dis_present = 1; });
  peer_.send(2, reply_500);
  EXPECT_EQ(dis_status.Get().distance, 500);
}

}  // namespace
