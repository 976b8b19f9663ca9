#include "common/connection_budget.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

namespace {

using Budget = common::ConnectionBudget;
using namespace std::chrono_literals;
using Ids = std::vector<Budget::Id>;
using Clock = Budget::Clock;

constexpr Clock::time_point kT{};

// Room for 8, 2 of them the local host's own: 6 shared.
Budget::Limits Small(size_t maxOpen = 8, size_t localRoom = 2) {
  Budget::Limits l;
  l.maxOpen = maxOpen;
  l.localRoom = localRoom;
  l.idleTimeout = 10s;
  return l;
}

std::string Lan(int host) { return "10.0.0." + std::to_string(host); }

TEST(ConnectionBudget, ALoneHostTakesAllTheSharedRoomAndThenOnlyItsOwnIdleOnesGiveWay) {
  Budget b(Small());
  for (Budget::Id id = 1; id <= 6; ++id) {
    const Budget::Admission a = b.Admit(id, Lan(9), kT + std::chrono::seconds(id));
    EXPECT_TRUE(a.accepted) << id;
    EXPECT_TRUE(a.close.empty()) << id;
  }
  EXPECT_EQ(b.OpenOf(Lan(9)), 6u);
  for (Budget::Id id = 1; id <= 6; ++id) b.Active(id, kT + 10s);
  b.Waiting(4, kT + 11s);
  b.Waiting(2, kT + 12s);
  // Full, and the host at its share: its oldest idle one makes room, then none is left to.
  Budget::Admission a = b.Admit(7, Lan(9), kT + 13s);
  EXPECT_TRUE(a.accepted);
  EXPECT_EQ(a.close, Ids{4});
  a = b.Admit(8, Lan(9), kT + 14s);
  EXPECT_EQ(a.close, Ids{2});
  b.Active(7, kT + 15s);
  b.Active(8, kT + 15s);
  a = b.Admit(9, Lan(9), kT + 16s);
  EXPECT_FALSE(a.accepted);
  EXPECT_TRUE(a.close.empty());
  b.Closed(9);  // a refused connection's close changes nothing
  EXPECT_EQ(b.Open(), 6u);
  b.Closed(3);
  EXPECT_TRUE(b.Admit(10, Lan(9), kT + 17s).accepted);
}

TEST(ConnectionBudget, ASecondHostsNewcomerDisplacesTheBiggestHoldersIdlestUntilItHasItsShare) {
  Budget b(Small());
  for (Budget::Id id = 1; id <= 6; ++id) ASSERT_TRUE(b.Admit(id, Lan(9), kT).accepted);
  for (Budget::Id id = 1; id <= 6; ++id) b.Active(id, kT + std::chrono::seconds(id));
  b.Waiting(5, kT + 20s);
  b.Active(1, kT + 21s);  // talks again: 2 is now the least recently active
  // Its idle one goes first, then the least recently active of its busy ones.
  Budget::Admission a = b.Admit(11, Lan(1), kT + 22s);
  EXPECT_TRUE(a.accepted);
  EXPECT_EQ(a.close, Ids{5});
  b.Active(11, kT + 22s);
  a = b.Admit(12, Lan(1), kT + 23s);
  EXPECT_EQ(a.close, Ids{2});
  b.Active(12, kT + 23s);
  a = b.Admit(13, Lan(1), kT + 24s);
  EXPECT_EQ(a.close, Ids{3});
  b.Active(13, kT + 24s);
  // 3 each: the share. A further one from either is refused while all are busy.
  EXPECT_EQ(b.OpenOf(Lan(1)), 3u);
  EXPECT_EQ(b.OpenOf(Lan(9)), 3u);
  EXPECT_FALSE(b.Admit(14, Lan(1), kT + 25s).accepted);
  EXPECT_FALSE(b.Admit(15, Lan(9), kT + 25s).accepted);
  // A third host's newcomer: both hold the most, and the idlest of theirs goes.
  b.Waiting(12, kT + 26s);
  a = b.Admit(16, Lan(2), kT + 27s);
  EXPECT_TRUE(a.accepted);
  EXPECT_EQ(a.close, Ids{12});
  EXPECT_EQ(b.Open(), 6u);
}

TEST(ConnectionBudget, TheLocalRoomHoldsAgainstEveryLanHostAndTheOther127Addresses) {
  struct Case {
    const char* name;
    std::vector<std::string> flood;  // hosts filling the shared room, in turn
  };
  const Case cases[] = {
      {"one LAN host", {Lan(9)}},
      {"many LAN hosts", {Lan(1), Lan(2), Lan(3), Lan(4), Lan(5), Lan(6), Lan(7)}},
      {"other loopback addresses", {"127.0.0.2", "127.1.2.3", "127.0.0.9"}},
  };
  for (const Case& c : cases) {
    Budget b(Small());
    Budget::Id id = 0;
    // Far more than fit, each one busy at once (a stalled upload).
    for (int i = 0; i < 100; ++i) {
      const Budget::Admission a = b.Admit(++id, c.flood[i % c.flood.size()], kT + std::chrono::milliseconds(i));
      if (a.accepted) b.Active(id, kT + std::chrono::milliseconds(i));
    }
    EXPECT_EQ(b.Open(), 6u) << c.name;
    // Both of the local host's addresses have its room, and nothing of the flood's goes for it.
    for (const char* local : {"127.0.0.1", "::1"}) {
      const Budget::Admission a = b.Admit(++id, local, kT + 1s);
      EXPECT_TRUE(a.accepted) << c.name << " " << local;
      EXPECT_TRUE(a.close.empty()) << c.name << " " << local;
      b.Active(id, kT + 1s);
    }
    EXPECT_EQ(b.OpenOf("127.0.0.1"), 2u) << c.name;
    // The flood goes on: it takes no place of the local host's.
    for (int i = 0; i < 100; ++i) {
      const Budget::Admission a = b.Admit(++id, c.flood[i % c.flood.size()], kT + 2s);
      if (a.accepted) b.Active(id, kT + 2s);
    }
    EXPECT_EQ(b.OpenOf("::1"), 2u) << c.name;
    // Beyond its room the local host is one more host of the shared room, below its share.
    const Budget::Admission a = b.Admit(++id, "127.0.0.1", kT + 3s);
    EXPECT_TRUE(a.accepted) << c.name;
    EXPECT_EQ(a.close.size(), 1u) << c.name;
    EXPECT_EQ(b.OpenOf("127.0.0.1"), 3u) << c.name;
    EXPECT_EQ(b.Open(), 8u) << c.name;
  }
}

TEST(ConnectionBudget, SixteenHostsOfStalledUploadsLeaveAFreshHostAndTheLocalOneServed) {
  Budget::Limits l = Small(512, 64);
  Budget b(l);
  Budget::Id id = 0;
  for (int i = 0; i < 2000; ++i) {
    const auto at = kT + std::chrono::milliseconds(i);
    const Budget::Admission a = b.Admit(++id, Lan(1 + i % 16), at);
    if (a.accepted) b.Active(id, at);  // each sends its upload head and then nothing
  }
  EXPECT_EQ(b.Open(), 448u);
  for (int host = 1; host <= 16; ++host) EXPECT_EQ(b.OpenOf(Lan(host)), 28u) << host;
  // A fresh host's requests, one connection after another, and the local host's.
  for (int i = 0; i < 20; ++i) {
    const Budget::Admission a = b.Admit(++id, Lan(100), kT + 5s);
    EXPECT_TRUE(a.accepted) << i;
    EXPECT_EQ(a.close.size(), 1u) << i;
  }
  EXPECT_EQ(b.OpenOf(Lan(100)), 20u);
  for (int i = 0; i < 64; ++i) EXPECT_TRUE(b.Admit(++id, "127.0.0.1", kT + 6s).accepted) << i;
  EXPECT_EQ(b.Open(), 512u);
}

TEST(ConnectionBudget, IdleConnectionsExpireOnceAndActiveOnesNever) {
  Budget b(Small());
  b.Admit(1, "a", kT);
  b.Admit(2, "b", kT + 5s);
  b.Admit(3, "c", kT);
  b.Active(3);
  EXPECT_TRUE(b.Expired(kT + 9s).empty());
  EXPECT_EQ(b.Expired(kT + 10s), Ids{1});
  EXPECT_TRUE(b.Expired(kT + 10s).empty());
  EXPECT_EQ(b.Expired(kT + 60s), Ids{2});
  EXPECT_EQ(b.Open(), 1u);
  EXPECT_EQ(b.Idle(), 0u);
}

TEST(ConnectionBudget, ProgressRestartsTheIdleClockAndAWaitingConnectionExpiresFromItsLastRequest) {
  Budget b(Small());
  b.Admit(1, "a", kT);
  b.Active(1, kT + 8s);   // its first request, just in time
  b.Waiting(1, kT + 9s);  // answered: waiting for the next one
  EXPECT_TRUE(b.Expired(kT + 18s).empty());
  EXPECT_EQ(b.Expired(kT + 19s), Ids{1});
  b.Waiting(9, kT + 20s);  // a connection already gone: nothing
  EXPECT_EQ(b.Open(), 0u);
}

TEST(ConnectionBudget, OnePerPeerReplacesItsOwnAndWhenFullTheLeastRecentlyActiveGivesWay) {
  Budget::Limits l;
  l.maxOpen = 3;
  l.maxPerPeer = 1;
  l.idleTimeout = {};
  Budget b(l);
  for (Budget::Id id = 1; id <= 3; ++id) {
    ASSERT_TRUE(b.Admit(id, Lan(static_cast<int>(id)), kT).accepted);
    b.Active(id, kT + std::chrono::seconds(id));
  }
  b.Active(1, kT + 10s);  // client 1 talks again: 2 is now the least recently active
  Budget::Admission a = b.Admit(4, Lan(4), kT + 11s);
  EXPECT_TRUE(a.accepted);
  EXPECT_EQ(a.close, Ids{2});
  // A second connection from one address replaces its first, busy or not.
  a = b.Admit(5, Lan(3), kT + 12s);
  EXPECT_TRUE(a.accepted);
  EXPECT_EQ(a.close, Ids{3});
  EXPECT_EQ(b.Open(), 3u);
  EXPECT_TRUE(b.Expired(kT + 1000s).empty());  // no idle time-out here
}

TEST(ConnectionBudget, ManyTasksAtOnceNeverExceedTheRoom) {
  Budget::Limits l;
  l.maxOpen = 32;
  l.localRoom = 4;
  Budget b(l);
  std::vector<std::thread> tasks;
  for (int task = 0; task < 4; ++task) {
    tasks.emplace_back([&, task] {
      for (int i = 0; i < 2000; ++i) {
        const Budget::Id id = static_cast<Budget::Id>(task) * 100000 + i;
        const std::string peer = i % 4 == 0 ? "127.0.0.1" : "peer" + std::to_string(i % 3);
        Budget::Admission a = b.Admit(id, peer, Clock::now());
        if (a.accepted && i % 2) b.Active(id);
        if (a.accepted && i % 5 == 0) b.Closed(id);
        EXPECT_LE(b.Open(), l.maxOpen);
      }
    });
  }
  for (std::thread& t : tasks) t.join();
  EXPECT_LE(b.Open(), l.maxOpen);
}

}  // namespace
