// The tracking streams' hand-over rules against a small tracker node: a newer stream replaces
// the tracker's queue, the end of the older one leaves it alone, and a queue that was withdrawn
// never receives a line nor keeps the tracker waiting.
#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "visiond/flow_ipc/api_routes.h"

namespace {

using namespace std::chrono_literals;
using flow_ipc::api::TrackingStreams;
using node::TextQueue;

// Hands each state line to whatever queue is registered at that moment, as the tracker nodes do.
class TestTracker final : public node::Tracker {
 public:
  int GetChnId() const override { return 0; }
  node::FrameResult GetFrame(node::Node*) override { return {}; }
  int GetGrpId() const override { return 0; }
  ax::AX_MOD_ID_E GetModId() const override { return {}; }
  const std::string& Label() const override { return label_; }
  ax::Error ReleaseFrame(const ax::NodeFrame&) override { return {}; }
  ax::Error SendFrame(const ax::NodeFrame&) override { return {}; }
  void Close() override {}

  ax::Error RegisterTracking(std::shared_ptr<TextQueue> queue) override {
    std::lock_guard lock(mu_);
    queue_ = std::move(queue);
    return {};
  }
  ax::Error StartTracking(double, double, int, int) override { return {}; }
  ax::Error StopTracking() override { return {}; }

  std::shared_ptr<TextQueue> Current() {
    std::lock_guard lock(mu_);
    return queue_;
  }
  // Waits while the line before has not been taken; false when nobody is registered or the
  // queue was closed meanwhile.
  bool Offer(const std::string& line) {
    std::shared_ptr<TextQueue> q = Current();
    return q && q->Send(line);
  }

 private:
  std::string label_ = "TestTracker";
  std::mutex mu_;
  std::shared_ptr<TextQueue> queue_;
};

class Tracking : public ::testing::Test {
 protected:
  TestTracker tracker_;
  TrackingStreams streams_;
  TrackingStreams::RegisterFn reg_ = [this](std::shared_ptr<TextQueue> q) {
    return tracker_.RegisterTracking(std::move(q));
  };
};

TEST_F(Tracking, TheEndOfAnOlderStreamLeavesTheNewerRegistrationAlone) {
  auto older = std::make_shared<TextQueue>(1);
  auto newer = std::make_shared<TextQueue>(1);
  ax::Result<uint64_t> a = streams_.Register(0, reg_, older);
  ASSERT_TRUE(a.ok());
  ax::Result<uint64_t> b = streams_.Register(0, reg_, newer);
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(tracker_.Current(), newer);
  // The older stream's client goes away while the newer one is live.
  streams_.End(0, *a, reg_);
  older->Close();
  EXPECT_EQ(tracker_.Current(), newer);
  ASSERT_TRUE(tracker_.Offer("1,2,0.500,0.500\n"));
  EXPECT_EQ(newer->TryRecv(), "1,2,0.500,0.500\n");
  EXPECT_EQ(older->TryRecv(), std::nullopt);
  // The newer stream's end withdraws it.
  streams_.End(0, *b, reg_);
  EXPECT_EQ(tracker_.Current(), nullptr);
  EXPECT_FALSE(tracker_.Offer("x\n"));
}

TEST_F(Tracking, AWithdrawnQueueNeverKeepsTheTrackerWaiting) {
  auto q = std::make_shared<TextQueue>(1);
  ax::Result<uint64_t> t = streams_.Register(3, reg_, q);
  ASSERT_TRUE(t.ok());
  ASSERT_TRUE(tracker_.Offer("first\n"));  // fills the one place; nobody reads
  std::future<bool> waiting = std::async(std::launch::async, [&] { return tracker_.Offer("second\n"); });
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
  streams_.End(3, *t, reg_);
  q->Close();
  EXPECT_FALSE(waiting.get());
}

TEST_F(Tracking, AReconnectRightAfterTheEndReceivesLinesAndChannelsStayApart) {
  auto first = std::make_shared<TextQueue>(1);
  ax::Result<uint64_t> a = streams_.Register(0, reg_, first);
  ASSERT_TRUE(a.ok());
  streams_.End(0, *a, reg_);
  first->Close();
  auto again = std::make_shared<TextQueue>(1);
  ax::Result<uint64_t> b = streams_.Register(0, reg_, again);
  ASSERT_TRUE(b.ok());
  // A late second end of the first stream changes nothing.
  streams_.End(0, *a, reg_);
  ASSERT_TRUE(tracker_.Offer("7,1,0.250,0.750\n"));
  EXPECT_EQ(again->Recv(), "7,1,0.250,0.750\n");
  // Another channel's end is its own.
  TestTracker other;
  TrackingStreams::RegisterFn otherReg = [&](std::shared_ptr<TextQueue> q) { return other.RegisterTracking(q); };
  ax::Result<uint64_t> c = streams_.Register(1, otherReg, std::make_shared<TextQueue>(1));
  ASSERT_TRUE(c.ok());
  streams_.End(1, *c, otherReg);
  EXPECT_EQ(tracker_.Current(), again);
  EXPECT_EQ(other.Current(), nullptr);
}

TEST_F(Tracking, ARefusedRegistrationChangesNothing) {
  auto q = std::make_shared<TextQueue>(1);
  ax::Result<uint64_t> live = streams_.Register(0, reg_, q);
  ASSERT_TRUE(live.ok());
  TrackingStreams::RegisterFn refuse = [](std::shared_ptr<TextQueue>) { return ax::Error("trackerNode == nil"); };
  ax::Result<uint64_t> no = streams_.Register(0, refuse, std::make_shared<TextQueue>(1));
  ASSERT_FALSE(no.ok());
  EXPECT_EQ(no.error().str(), "trackerNode == nil");
  EXPECT_EQ(tracker_.Current(), q);
}

}  // namespace
