#include "common/connection_budget.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

namespace {

using Budget = common::ConnectionBudget;
using namespace std::chrono_literals;
using Ids = std::vector<Budget::Id>;

Budget::Limits Small(size_t maxOpen = 4, size_t maxPerPeer = Budget::Limits{}.maxPerPeer) {
  Budget::Limits l;
  l.maxOpen = maxOpen;
  l.maxPerPeer = maxPerPeer;
  l.maxIdlePerPeer = 2;
  l.idleTimeout = 10s;
  return l;
}

TEST(ConnectionBudget, APeerFloodingIdleConnectionsEvictsOnlyItsOwnOldest) {
  Budget b(Small());
  const auto t = Budget::Clock::time_point{};
  EXPECT_TRUE(b.Admit(1, "10.0.0.9", t).accepted);
  EXPECT_TRUE(b.Admit(2, "10.0.0.5", t).accepted);  // the normal client
  EXPECT_TRUE(b.Admit(3, "10.0.0.9", t).accepted);
  Budget::Admission a = b.Admit(4, "10.0.0.9", t);
  EXPECT_TRUE(a.accepted);
  EXPECT_EQ(a.close, Ids{1});
  a = b.Admit(5, "10.0.0.9", t);
  EXPECT_EQ(a.close, Ids{3});
  EXPECT_EQ(b.Open(), 3u);
  b.Closed(1);  // the eviction's own close arrives later: already counted out
  b.Closed(3);
  EXPECT_EQ(b.Open(), 3u);
}

TEST(ConnectionBudget, AtTheCapTheOldestIdleGoesAndWithoutIdleTheNewcomerIsRefused) {
  Budget b(Small());
  const auto t = Budget::Clock::time_point{};
  for (Budget::Id id = 1; id <= 4; ++id) ASSERT_TRUE(b.Admit(id, "10.0.0." + std::to_string(id), t).accepted);
  b.Active(2);
  Budget::Admission a = b.Admit(5, "10.0.0.5", t);
  EXPECT_TRUE(a.accepted);
  EXPECT_EQ(a.close, Ids{1});
  for (Budget::Id id : {3, 4, 5}) b.Active(id);  // every one streams now
  a = b.Admit(6, "10.0.0.6", t);
  EXPECT_FALSE(a.accepted);
  EXPECT_TRUE(a.close.empty());
  b.Closed(6);  // a refused connection's close changes nothing
  EXPECT_EQ(b.Open(), 4u);
  b.Closed(3);
  EXPECT_TRUE(b.Admit(7, "10.0.0.6", t).accepted);
}

TEST(ConnectionBudget, IdleConnectionsExpireOnceAndActiveOnesNever) {
  Budget b(Small());
  const auto t = Budget::Clock::time_point{};
  b.Admit(1, "a", t);
  b.Admit(2, "b", t + 5s);
  b.Admit(3, "c", t);
  b.Active(3);
  EXPECT_TRUE(b.Expired(t + 9s).empty());
  EXPECT_EQ(b.Expired(t + 10s), Ids{1});
  EXPECT_TRUE(b.Expired(t + 10s).empty());
  EXPECT_EQ(b.Expired(t + 60s), Ids{2});
  EXPECT_EQ(b.Open(), 1u);
  EXPECT_EQ(b.Idle(), 0u);
}

TEST(ConnectionBudget, APeerHoldsAtMostItsShareBusyOrIdleAndOthersStillGetIn) {
  Budget b(Small(8, 3));
  const auto t = Budget::Clock::time_point{};
  for (Budget::Id id = 1; id <= 3; ++id) {
    ASSERT_TRUE(b.Admit(id, "10.0.0.9", t).accepted);
    b.Active(id, t);  // each made itself busy (an upload head, one OPTIONS)
  }
  EXPECT_FALSE(b.Admit(4, "10.0.0.9", t).accepted);
  EXPECT_EQ(b.OpenOf("10.0.0.9"), 3u);
  EXPECT_TRUE(b.Admit(5, "10.0.0.5", t).accepted);
  // One of the flood's goes back to waiting: a newcomer from it takes that one's place.
  EXPECT_TRUE(b.Waiting(2, t + 1s).empty());
  Budget::Admission a = b.Admit(6, "10.0.0.9", t + 2s);
  EXPECT_TRUE(a.accepted);
  EXPECT_EQ(a.close, Ids{2});
}

TEST(ConnectionBudget, AConnectionTurningIdleBesideAFullIdleSetClosesThePeersOldestIdleOne) {
  // Admitted while busy beside two idle ones (its request still being answered), it turns idle
  // after them: the peer's idle ones stay at the limit.
  Budget::Limits l = Small();
  l.maxIdlePerPeer = 2;
  Budget b(l);
  const auto t = Budget::Clock::time_point{};
  for (Budget::Id id = 1; id <= 3; ++id) ASSERT_TRUE(b.Admit(id, "10.0.0.9", t + std::chrono::seconds(id)).accepted);
  // 1 was evicted for 3; 2 and 3 are idle. 4 comes while 3 is busy, then 3 and 4 turn idle.
  b.Active(3, t + 4s);
  EXPECT_TRUE(b.Admit(4, "10.0.0.9", t + 4s).accepted);
  b.Active(4, t + 5s);
  EXPECT_TRUE(b.Admit(5, "10.0.0.1", t + 5s).accepted);  // another peer's idle one is not touched
  EXPECT_TRUE(b.Waiting(3, t + 6s).empty());
  EXPECT_EQ(b.Waiting(4, t + 7s), Ids{2});
  EXPECT_EQ(b.OpenOf("10.0.0.9"), 2u);
  EXPECT_EQ(b.Idle(), 3u);
  EXPECT_TRUE(b.Waiting(9, t + 8s).empty());  // a connection already gone: nothing
}

TEST(ConnectionBudget, BusyOnesGoingIdleBesideAFullShareTrimItBackAndTheNextNewcomerEvictsOne) {
  Budget b(Small(16, 8));
  const auto t = Budget::Clock::time_point{};
  // Two are busy while two more come and wait: as the busy two wait again, each closes the
  // peer's oldest waiting one, so the peer never holds more than its share.
  for (Budget::Id id = 1; id <= 2; ++id) ASSERT_TRUE(b.Admit(id, "10.0.0.9", t).accepted);
  for (Budget::Id id = 1; id <= 2; ++id) b.Active(id, t);
  for (Budget::Id id = 3; id <= 4; ++id) ASSERT_TRUE(b.Admit(id, "10.0.0.9", t + 1s).accepted);
  EXPECT_EQ(b.Waiting(1, t + 2s), Ids{3});
  EXPECT_EQ(b.Waiting(2, t + 2s), Ids{4});
  EXPECT_EQ(b.Idle(), 2u);
  const Budget::Admission a = b.Admit(5, "10.0.0.9", t + 3s);
  EXPECT_TRUE(a.accepted);
  EXPECT_EQ(a.close, Ids{1});  // the oldest waiting one makes room for the newcomer
  EXPECT_EQ(b.Idle(), 2u);
}

TEST(ConnectionBudget, ProgressRestartsTheIdleClockAndAWaitingConnectionExpiresFromItsLastRequest) {
  Budget b(Small());
  const auto t = Budget::Clock::time_point{};
  b.Admit(1, "a", t);
  b.Active(1, t + 8s);   // its first request, just in time
  EXPECT_TRUE(b.Waiting(1, t + 9s).empty());  // answered: waiting for the next one
  EXPECT_TRUE(b.Expired(t + 18s).empty());
  EXPECT_EQ(b.Expired(t + 19s), Ids{1});
}

TEST(ConnectionBudget, WithReplacementOnePerPeerAndTheLeastRecentlyActiveGivesWayWhenFull) {
  Budget::Limits l;
  l.maxOpen = 3;
  l.maxPerPeer = 1;
  l.maxIdlePerPeer = 1;
  l.idleTimeout = {};
  l.replaceLeastRecent = true;
  Budget b(l);
  const auto t = Budget::Clock::time_point{};
  for (Budget::Id id = 1; id <= 3; ++id) {
    ASSERT_TRUE(b.Admit(id, "10.0.0." + std::to_string(id), t).accepted);
    b.Active(id, t + std::chrono::seconds(id));
  }
  b.Active(1, t + 10s);  // client 1 talks again: 2 is now the least recently active
  Budget::Admission a = b.Admit(4, "10.0.0.4", t + 11s);
  EXPECT_TRUE(a.accepted);
  EXPECT_EQ(a.close, Ids{2});
  // A second connection from one address replaces its first, busy or not.
  a = b.Admit(5, "10.0.0.3", t + 12s);
  EXPECT_TRUE(a.accepted);
  EXPECT_EQ(a.close, Ids{3});
  EXPECT_EQ(b.Open(), 3u);
  EXPECT_TRUE(b.Expired(t + 1000s).empty());  // no idle time-out here
}

TEST(ConnectionBudget, ManyTasksAtOnceNeverExceedTheCap) {
  Budget::Limits l;
  l.maxOpen = 32;
  l.maxPerPeer = 12;
  l.maxIdlePerPeer = 8;
  Budget b(l);
  std::vector<std::thread> tasks;
  for (int task = 0; task < 4; ++task) {
    tasks.emplace_back([&, task] {
      for (int i = 0; i < 2000; ++i) {
        const Budget::Id id = static_cast<Budget::Id>(task) * 100000 + i;
        Budget::Admission a = b.Admit(id, "peer" + std::to_string(i % 3), Budget::Clock::now());
        if (a.accepted && i % 2) b.Active(id);
        if (a.accepted && i % 5 == 0) b.Closed(id);
        EXPECT_LE(b.Open(), l.maxOpen);
        EXPECT_LE(b.OpenOf("peer1"), l.maxPerPeer);
      }
    });
  }
  for (std::thread& t : tasks) t.join();
  EXPECT_LE(b.Open(), l.maxOpen);
  EXPECT_LE(b.Idle(), 3 * l.maxIdlePerPeer);
}

}  // namespace
