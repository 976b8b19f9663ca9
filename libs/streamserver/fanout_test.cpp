// One stream to several clients on loopback: the packets are made once and shared, and each
// client keeps its own queue and its own stall rule. Clients watching beside a stalled one get
// every unit in order; the stalled one loses units on its own queue, which stays within its
// bound; a client joining while others watch starts at a key frame behind the parameter sets;
// new parameter sets (an encoder started again) reach watching and joining clients alike.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "libs/streamserver/server.h"
#include "libs/streamserver/testing/rtsp_probe.h"
#include "libs/streamserver/testing/running_server.h"
#include "libs/videopacket/annexb.h"
#include "testing/clips.h"
#include "testing/wait.h"

namespace streamserver {
namespace {

using namespace std::chrono_literals;
using testing::RtpPacket;
using testing::RtspProbe;
using videopacket::Codec;

constexpr int kFps = 30;
// Stamps a frame apart (33 or 34 ms) on the 90 kHz clock.
constexpr uint32_t kMaxUnitStep = 34 * 90;
constexpr size_t kQueueBytes = size_t{1024} * 1024;

// A client that reads everything it gets on a task of its own, keeping what it saw.
class Watcher {
 public:
  struct Packet {
    uint16_t sequence = 0;
    uint32_t timestamp = 0;  // one for all packets of a unit
    std::vector<int> types;  // NAL unit types begun in it
  };

  bool Play(int port, const std::string& path, std::string* error) {
    if (!probe_.Play(port, path, 60s, error)) return false;
    reader_ = std::jthread([this](std::stop_token stop) {
      RtpPacket p;
      while (!stop.stop_requested()) {
        if (!probe_.Next(&p, 100ms)) continue;
        std::lock_guard lock(mu_);
        if (packets_.empty() || packets_.back().timestamp != p.timestamp) ++units_;
        packets_.push_back({p.sequence, p.timestamp, RtspProbe::NalTypes(p.payload, Codec::kH264)});
      }
    });
    return true;
  }
  ~Watcher() { reader_ = {}; }  // before the probe goes

  // Access units begun.
  size_t units() {
    std::lock_guard lock(mu_);
    return units_;
  }
  std::vector<Packet> packets() {
    std::lock_guard lock(mu_);
    return packets_;
  }

 private:
  RtspProbe probe_;
  std::mutex mu_;
  std::vector<Packet> packets_;
  size_t units_ = 0;
  std::jthread reader_;
};

// What a watcher saw is every unit since its first, in order: packet numbers without a gap, and
// each unit (the packets of one time) a frame after the one before. Answers the first unit's
// NAL unit types.
std::vector<int> ExpectEveryUnitInOrder(const std::vector<Watcher::Packet>& seen, const std::string& who) {
  SCOPED_TRACE(who);
  std::vector<int> first;
  for (size_t i = 0; i < seen.size(); ++i) {
    if (seen[i].timestamp == seen[0].timestamp) first.insert(first.end(), seen[i].types.begin(), seen[i].types.end());
    if (i == 0) continue;
    const Watcher::Packet& prev = seen[i - 1];
    EXPECT_EQ(static_cast<uint16_t>(prev.sequence + 1), seen[i].sequence) << "packet " << i;
    const uint32_t step = seen[i].timestamp - prev.timestamp;
    EXPECT_LE(step, kMaxUnitStep) << "packet " << i << ": " << step << " ticks after the one before";
  }
  return first;
}

void ExpectKeyPictureBehindParameterSets(const std::vector<int>& types, const std::string& who) {
  const auto at = [&](int type) { return std::find(types.begin(), types.end(), type) - types.begin(); };
  constexpr int kSps = 7, kPps = 8, kIdr = 5;
  EXPECT_LT(at(kSps), at(kIdr)) << who;
  EXPECT_LT(at(kPps), at(kIdr)) << who;
  EXPECT_LT(at(kIdr), static_cast<long>(types.size())) << who;
  EXPECT_FALSE(std::any_of(types.begin(), types.end(), [](int t) { return t == 1; })) << who << ": a non-key slice";
}

class FanOutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Small connection buffers and lossless pictures (about 400 kB/s) fill a stalled client's
    // share within a few seconds; a watching client has seconds of slack in its queue.
    std::string error;
    ASSERT_TRUE(server_.Start(R"({"listen": "127.0.0.1", "rtsp": {"port": 0, "tcp_send_buffer_kib": 32},
                                  "client_queue_kib": 1024})",
                              &error))
        << error;
    session_ = server_->OpenSession("live", &error);
    ASSERT_NE(session_, nullptr) << error;
  }
  void TearDown() override {
    feeder_ = {};
    session_.reset();
    server_.Stop();
  }

  void Feed(std::vector<testkit::AccessUnit> units) {
    units_ = std::move(units);
    ASSERT_FALSE(units_.empty());
    for (const testkit::AccessUnit& u : units_) largestUnit_ = std::max(largestUnit_, u.bytes.size());
    feeder_ = testing::PacedFeeder(*session_, units_);
    ASSERT_TRUE(testkit::WaitFor([&] { return session_->Stats().packets > 0; }, testkit::Scaled(60s)));
  }

  void Join(Watcher& w) {
    std::string error;
    ASSERT_TRUE(w.Play(server_->RtspPort(), "/live", &error)) << error;
    ASSERT_TRUE(testkit::WaitFor([&] { return w.units() > 0; }, testkit::Scaled(60s)));
  }

  testing::RunningServer server_;
  std::unique_ptr<Session> session_;
  std::vector<testkit::AccessUnit> units_;
  size_t largestUnit_ = 0;
  std::jthread feeder_;  // stopped first
};

// Each client's units, losses and queue, for a failure's message.
std::string Describe(const SessionStats& s) {
  std::string text = std::to_string(s.packets) + " pushed;";
  for (const ClientStats& c : s.perClient) {
    text += " [" + std::to_string(c.units) + " given, " + std::to_string(c.dropped) + " lost, " +
            std::to_string(c.queuedBytes) + " bytes queued]";
  }
  return text;
}

std::vector<testkit::AccessUnit> Units(const testkit::StreamSpec& want) {
  std::string error;
  std::vector<testkit::AccessUnit> units = testkit::Stream(want, &error);
  EXPECT_FALSE(units.empty()) << error;
  return units;
}

TEST_F(FanOutTest, WatchingClientsGetEveryUnitInOrderWhileAStalledOneLosesUnitsOnItsOwnBoundedQueue) {
  Feed(Units({.qp = 0}));
  Watcher first, second, late;
  Join(first);
  Join(second);
  RtspProbe stalled;
  std::string error;
  ASSERT_TRUE(stalled.Play(server_->RtspPort(), "/live", 60s, &error, 4096)) << error;  // and never reads again
  // The stalled client is the third to join.
  auto stalledStats = [&] {
    const SessionStats s = session_->Stats();
    return s.perClient.size() >= 3 ? s.perClient[2] : ClientStats{};
  };
  ASSERT_TRUE(testkit::WaitFor([&] { return stalledStats().dropped > 0; }, testkit::Scaled(60s)));
  Join(late);  // beside the stalled one

  // Three more seconds of the stream for everyone watching.
  const size_t until = late.units() + 3 * kFps;
  ASSERT_TRUE(testkit::WaitFor([&] { return late.units() >= until; }, testkit::Scaled(60s)))
      << late.units() << " units: " << Describe(session_->Stats());
  const SessionStats stats = session_->Stats();
  ASSERT_EQ(stats.perClient.size(), 4u);
  for (size_t i = 0; i < stats.perClient.size(); ++i) {
    // One unit always passes into an empty queue, so a queue holds its bound and a unit at most
    // (the unit with the delimiter after it and perhaps the parameter sets before it).
    EXPECT_LE(stats.perClient[i].queuedBytes, kQueueBytes + largestUnit_ + 64) << "client " << i;
  }
  for (size_t i : {size_t{0}, size_t{1}, size_t{3}}) {
    EXPECT_EQ(stats.perClient[i].dropped, 0u) << "watching " << i << ": " << Describe(stats);
  }
  EXPECT_GT(stats.perClient[2].dropped, 0u);

  const std::pair<Watcher*, const char*> watchers[] = {{&first, "first"}, {&second, "second"}, {&late, "late"}};
  for (const auto& [watcher, who] : watchers) {
    ExpectKeyPictureBehindParameterSets(ExpectEveryUnitInOrder(watcher->packets(), who), who);
  }
}

TEST_F(FanOutTest, ClientsJoiningWhileOthersWatchStartAtAKeyFrameBehindTheParameterSets) {
  // Only the stream's first access unit carries the parameter sets: the server puts the latest
  // before every later key picture, which is where a joining client starts.
  std::vector<testkit::AccessUnit> units = Units({});
  testkit::KeepParameterSetsInTheFirstOnly(units, Codec::kH264);
  Feed(std::move(units));
  Watcher watching;
  Join(watching);
  // Joining at various points of the group of pictures (30 frames, one second).
  std::vector<std::unique_ptr<Watcher>> joined;
  for (size_t wait : {0, 11, 18}) {
    const size_t at = watching.units() + wait;
    ASSERT_TRUE(testkit::WaitFor([&] { return watching.units() >= at; }, testkit::Scaled(60s)));
    joined.push_back(std::make_unique<Watcher>());
    Join(*joined.back());
  }
  const size_t until = joined.back()->units() + kFps;
  ASSERT_TRUE(testkit::WaitFor([&] { return joined.back()->units() >= until; }, testkit::Scaled(60s)))
      << joined.back()->units() << " units: " << Describe(session_->Stats());
  ExpectKeyPictureBehindParameterSets(ExpectEveryUnitInOrder(watching.packets(), "watching"), "watching");
  for (size_t i = 0; i < joined.size(); ++i) {
    const std::string who = "joined " + std::to_string(i);
    ExpectKeyPictureBehindParameterSets(ExpectEveryUnitInOrder(joined[i]->packets(), who), who);
  }
  const SessionStats stats = session_->Stats();
  for (const ClientStats& c : stats.perClient) EXPECT_EQ(c.dropped, 0u) << Describe(stats);
}

// The encoder starts again with other parameter sets (another frame rate), again and again: the
// stream goes on through the change for a watching client, and a client joining after it gets
// the stream as it is now.
TEST_F(FanOutTest, AStreamWithNewParameterSetsGoesOnForWatchingAndJoiningClients) {
  std::vector<testkit::AccessUnit> units = Units({.fps = 30, .seconds = 1});
  const size_t firstLength = units.size();
  for (testkit::AccessUnit& u : Units({.fps = 25, .seconds = 1})) units.push_back(std::move(u));
  Feed(std::move(units));
  Watcher watching, late;
  Join(watching);
  const size_t changed = watching.units() + firstLength + 5;  // past the first change
  ASSERT_TRUE(testkit::WaitFor([&] { return watching.units() >= changed; }, testkit::Scaled(60s)))
      << watching.units() << " units: " << Describe(session_->Stats());
  Join(late);
  const size_t until = late.units() + 2 * firstLength;  // past the next change or two
  ASSERT_TRUE(testkit::WaitFor([&] { return late.units() >= until; }, testkit::Scaled(60s)))
      << late.units() << " units: " << Describe(session_->Stats());
  ExpectKeyPictureBehindParameterSets(ExpectEveryUnitInOrder(watching.packets(), "watching"), "watching");
  ExpectKeyPictureBehindParameterSets(ExpectEveryUnitInOrder(late.packets(), "late"), "late");
  const SessionStats stats = session_->Stats();
  for (const ClientStats& c : stats.perClient) EXPECT_EQ(c.dropped, 0u) << Describe(stats);
}

}  // namespace
}  // namespace streamserver
