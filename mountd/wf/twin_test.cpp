#include "mountd/wf/twin.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <vector>

#include "common/crc16.h"
#include "mountd/core/addresses.h"
#include "mountd/mux/frame.h"
#include "mountd/mux/link.h"
#include "mountd/testing/fresh_root.h"
#include "mountd/testing/wf_peers.h"
#include "mountd/user/carriers.h"
#include "mountd/wf/service.h"
#include "protocols/wf/wf_messages.h"
#include "testing/wf_frames.h"

using namespace mountd::core;
using namespace mountd::mux;
using namespace mountd::user;
using namespace mountd::wf;
using namespace mountd::testing;

namespace {

using bytes = std::vector<uint8_t>;

std::vector<bytes> g_sent;
int capture(const uint8_t* frame, size_t length) {
  g_sent.emplace_back(frame, frame + length);
  return 0;
}

// A clear inner frame: query type 6 with P0, P1 (and `extra` zero bytes of payload more).
bytes inner(uint16_t seq, uint8_t p0, uint8_t p1 = 0, size_t extra = 0) {
  bytes payload(2 + extra, 0);
  payload[0] = p0;
  payload[1] = p1;
  return testkit::WfInner(seq, 6, payload);
}

class WfTwin : public WfServiceFixture {
 protected:
  void SetUp() override {
    WfServiceFixture::SetUp();
    g_sent.clear();
    wf_twin_send_hook = capture;
    reset_wf_twin();
  }
  void TearDown() override {
    wf_twin_send_hook = mux_send_date;
    WfServiceFixture::TearDown();
  }
  void deliver(const bytes& b) { usart_wf_check(b.data(), b.size()); }
  // The settings message inside a captured answer.
  static std::optional<wf::inner_view> answer_of(const bytes& mux) {
    static bytes keep;
    keep = mux;
    if (keep.size() != 110) return std::nullopt;
    // The mux frame carries the 102-byte inner frame behind its 6-byte header.
    const std::span<const uint8_t> in = std::span<const uint8_t>(keep).subspan(6, 102);
    wf::inner_view v;
    if (wf::parse_inner(in, v) != wf::verdict::ok) return std::nullopt;
    return v;
  }
};

TEST_F(WfTwin, AValidFrameIsAnsweredWithAWholeMuxFrameCarryingTheSettings) {
  sbus_status.Update([](sbus_status_t& s) { s.ch_map[0] = 4; });
  deliver(inner(0x1234, 0x01));
  ASSERT_EQ(g_sent.size(), 1u);
  ASSERT_EQ(g_sent[0].size(), 110u);
  EXPECT_EQ(g_sent[0][3], mux_device_user);
  const auto v = answer_of(g_sent[0]);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->sequence, 0x1234);
  EXPECT_EQ(v->type, 20);
  EXPECT_EQ(v->n, 90);
  const auto m = wf::decode_settings(v->payload);
  EXPECT_EQ(m->sbus_map[0], 4);
  EXPECT_EQ(m->address, (wf::ipv4{192, 168, 144, 108}));
  EXPECT_EQ(m->max_digital, 0);
}

TEST_F(WfTwin, TheResetNeedsAZeroFrameFirstThenRestartsWithoutAnswer) {
  deliver(inner(1, 0xCF));
  EXPECT_EQ(g_sent.size(), 1u);  // only answered
  EXPECT_EQ(restarts_, 0);
  deliver(inner(2, 0x00));
  EXPECT_TRUE(wf_twin_armed());
  EXPECT_EQ(g_sent.size(), 2u);
  deliver(inner(3, 0xCF));
  EXPECT_EQ(restarts_, 1);
  EXPECT_EQ(g_sent.size(), 2u);  // no answer
  EXPECT_EQ(root_.read(ip_info_path),
            "ifconfig eth0 192.168.144.108 netmask 255.255.255.0\nroute add default gw 192.168.144.1\n");
}

TEST_F(WfTwin, AResetWithoutItsFileDoesNothingAndTheFrameIsAnswered) {
  std::filesystem::remove_all(root_.path("/opt/bin/kvo"));
  deliver(inner(2, 0x00));
  deliver(inner(3, 0xCF));
  EXPECT_EQ(restarts_, 0);
  EXPECT_EQ(g_sent.size(), 2u);
}

TEST_F(WfTwin, CollectionFollowsTheBytesAcrossDeliveriesAndDropsWhatTheLimitsRefuse) {
  const bytes f = inner(9, 0x01);
  // Split over two deliveries: answered once.
  deliver(bytes(f.begin(), f.begin() + 5));
  EXPECT_TRUE(g_sent.empty());
  deliver(bytes(f.begin() + 5, f.end()));
  EXPECT_EQ(g_sent.size(), 1u);

  // AF AF E5 starts the frame at the second AF.
  bytes lead = {0xAF};
  lead.insert(lead.end(), f.begin(), f.end());
  deliver(lead);
  EXPECT_EQ(g_sent.size(), 2u);

  // A delivery of 513 bytes holding a valid frame is ignored, and a frame begun before is lost.
  deliver(bytes(f.begin(), f.begin() + 6));
  bytes big(513, 0);
  std::copy(f.begin(), f.end(), big.begin() + 100);
  deliver(big);
  deliver(bytes(f.begin() + 6, f.end()));
  EXPECT_EQ(g_sent.size(), 2u);

  // A bad CRC is dropped and the next frame is still found.
  bytes bad = f;
  bad.back() ^= 1;
  bad.insert(bad.end(), f.begin(), f.end());
  deliver(bad);
  EXPECT_EQ(g_sent.size(), 3u);

  // n = 500 (512 bytes) is dropped at its fourth byte; n = 499 is collected.
  deliver(inner(10, 0x01, 0, 498));
  EXPECT_EQ(g_sent.size(), 3u);
  deliver(inner(11, 0x01, 0, 497));
  ASSERT_EQ(g_sent.size(), 4u);
  EXPECT_EQ(answer_of(g_sent[3])->sequence, 11);
}

}  // namespace
