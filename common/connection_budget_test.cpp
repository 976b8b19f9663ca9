#include "common/connection_budget.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

namespace {

using Budget = common::ConnectionBudget;
using namespace std::chrono_literals;
using Ids = std::vector<Budget::Id>;

Budget::Limits Small() {
  Budget::Limits l;
  l.maxOpen = 4;
  l.maxIdlePerPeer = 2;
  l.firstRequestTimeout = 10s;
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

TEST(ConnectionBudget, ManyTasksAtOnceNeverExceedTheCap) {
  Budget::Limits l;
  l.maxOpen = 32;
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
      }
    });
  }
  for (std::thread& t : tasks) t.join();
  EXPECT_LE(b.Open(), l.maxOpen);
  EXPECT_LE(b.Idle(), 3 * l.maxIdlePerPeer);
}

}  // namespace
