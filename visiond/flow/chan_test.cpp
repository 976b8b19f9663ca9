/*
 * Checks the channel and registration primitives from several threads at once, covering each
 * channel capacity (rendezvous, one, bounded) and the non-waiting offer. Helper threads block in
 * Send or Recv while the test body offers, takes or closes, and their outcomes come back through
 * atomics or through plain variables read after a join. Where a test needs the other thread to
 * have reached its wait, it polls for that state; the short sleeps only give a wrong early return
 * time to show.
 */
#include "visiond/flow/chan.h"
#include "testing/wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

TEST(Rendezvous, SendWaitsUntilTheReceiverHasTakenTheValue) {
  flow::Chan<int> ch(0);
  std::atomic<bool> sent{false};
  std::jthread sender([&] {
    EXPECT_TRUE(ch.Send(7));
    sent = true;
  });
  std::this_thread::sleep_for(20ms);
  // Holds even if the sender has not started yet, so a slow machine cannot fail this check.
  EXPECT_FALSE(sent);  // nobody took it yet
  EXPECT_EQ(ch.Recv(), 7);
  sender.join();
  EXPECT_TRUE(sent);
}

TEST(Rendezvous, CloseWithdrawsTheValueOfAWaitingSender) {
  flow::Chan<std::string> ch(0);
  std::atomic<int> result{-1};
  std::jthread sender([&] { result = ch.Send("line") ? 1 : 0; });
  // A size of 1 means Send has queued its value and given up the lock to wait, so Close meets a
  // waiting sender rather than one turned away on entry.
  ASSERT_TRUE(testkit::WaitFor([&] { return ch.Size() == 1; }));
  ch.Close();
  sender.join();
  EXPECT_EQ(result, 0);
  EXPECT_EQ(ch.Recv(), std::nullopt);  // nothing is handed over after the end
  EXPECT_FALSE(ch.Send("late"));
}

TEST(Offer, SucceedsOnlyWhenAReceiverWaits) {
  flow::Chan<int> ch(0);
  EXPECT_FALSE(ch.TrySend(1));  // no receiver
  EXPECT_EQ(ch.Size(), 0u);

  std::optional<int> got;
  std::jthread receiver([&] { got = ch.Recv(); });
  // A rendezvous offer needs more waiting receivers than queued values: 0 against 0 is refused, 1
  // against 0 is accepted once Recv is waiting.
  ASSERT_TRUE(testkit::WaitFor([&] { return ch.TrySend(2); }));
  receiver.join();
  EXPECT_EQ(got, 2);
  EXPECT_FALSE(ch.TrySend(3));  // the receiver left
}

TEST(Offer, AValueOfferedToATimedReceiverIsNotLostWhenItsTimeRunsOut) {
  flow::Chan<int> ch(0);
  // Round after round until an offer lands while the receiver waits (a busy machine can let a
  // round's wait run out before the offer is made): an accepted value always arrives, a refused
  // one leaves nothing behind.
  ASSERT_TRUE(testkit::WaitFor([&] {
    std::optional<int> got;
    std::atomic<bool> left{false};
    bool accepted = false;
    std::jthread receiver([&] {
      got = ch.RecvFor(200ms);
      left = true;
    });
    // Stops polling when the receiver has left, as no later offer could succeed.
    testkit::WaitFor([&] { return left || (accepted = ch.TrySend(5)); });
    receiver.join();
    if (accepted) {
      EXPECT_EQ(got, 5);
    } else {
      EXPECT_EQ(got, std::nullopt);
    }
    EXPECT_EQ(ch.Size(), 0u);
    return accepted;
  }));
}

TEST(HandOverPointOfOne, HoldsOneValueAndMakesTheSecondSenderWait) {
  flow::Chan<int> ch(1);
  EXPECT_TRUE(ch.Send(1));  // does not wait
  EXPECT_FALSE(ch.TrySend(2));
  std::atomic<bool> second{false};
  std::jthread sender([&] {
    ch.Send(2);
    second = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(second);
  EXPECT_EQ(ch.Recv(), 1);
  sender.join();
  EXPECT_EQ(ch.Recv(), 2);
}

TEST(BoundedQueue, KeepsOrderDrainsAfterCloseAndTimesOut) {
  flow::Chan<int> ch(3);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(ch.TrySend(i));
  EXPECT_FALSE(ch.TrySend(3));
  ch.Close();
  EXPECT_FALSE(ch.Send(9));
  EXPECT_TRUE(ch.Closed());
  // Close empties only a rendezvous channel, so the three queued values still come out in order.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ch.Recv(), i);
  EXPECT_EQ(ch.Recv(), std::nullopt);

  flow::Chan<int> empty(2);
  EXPECT_EQ(empty.RecvFor(5ms), std::nullopt);
  EXPECT_EQ(empty.TryRecv(), std::nullopt);
}

TEST(BoundedQueue, CloseWakesBlockedSendersAndReceivers) {
  flow::Chan<int> full(1);
  full.Send(0);
  flow::Chan<int> empty(1);
  std::atomic<int> done{0};
  std::jthread a([&] {
    EXPECT_FALSE(full.Send(1));
    ++done;
  });
  std::jthread b([&] {
    EXPECT_EQ(empty.Recv(), std::nullopt);
    ++done;
  });
  // The outcome does not depend on this pause: a thread arriving after Close gets the same answer
  // as one woken by it.
  std::this_thread::sleep_for(10ms);
  full.Close();
  empty.Close();
  a.join();
  b.join();
  EXPECT_EQ(done, 2);
}

TEST(Chan, ManyProducersAndConsumersLoseAndDuplicateNothing) {
  for (size_t capacity : {0u, 1u, 8u}) {
    flow::Chan<int> ch(capacity);
    constexpr int kProducers = 4, kPerProducer = 500;
    std::mutex mu;
    std::multiset<int> seen;
    {
      std::vector<std::jthread> consumers;
      for (int c = 0; c < 3; ++c)
        consumers.emplace_back([&] {
          while (auto v = ch.Recv()) {
            std::lock_guard lock(mu);
            seen.insert(*v);
          }
        });
      {
        // This inner scope joins the producers before Close, since a Send still under way would
        // fail and lose its value.
        std::vector<std::jthread> producers;
        for (int p = 0; p < kProducers; ++p)
          producers.emplace_back([&, p] {
            // Each producer has its own range, for example 1500 to 1999 for p = 3, so together
            // they send 0 to 1999 once each.
            for (int i = 0; i < kPerProducer; ++i) ASSERT_TRUE(ch.Send(p * kPerProducer + i));
          });
      }
      // Ends the consumers' loops; without it, joining them at the end of the outer scope would
      // never return.
      ch.Close();
    }
    ASSERT_EQ(seen.size(), static_cast<size_t>(kProducers * kPerProducer)) << capacity;
    for (int v = 0; v < kProducers * kPerProducer; ++v) ASSERT_EQ(seen.count(v), 1u) << v;
  }
}

TEST(Registration, OnlyTheCurrentOwnerCanWithdraw) {
  using Q = flow::Chan<std::string>;
  flow::Registration<Q> reg;
  auto first = std::make_shared<Q>(0);
  auto [t1, none] = reg.Replace(first);
  EXPECT_EQ(none, nullptr);
  auto second = std::make_shared<Q>(0);
  auto [t2, replaced] = reg.Replace(second);
  EXPECT_EQ(replaced, first);
  // The first producer ends late: it must not end the newer registration.
  EXPECT_EQ(reg.Withdraw(t1), nullptr);
  EXPECT_EQ(reg.Current().second, second);
  EXPECT_EQ(reg.Withdraw(t2), second);
  EXPECT_EQ(reg.Current().second, nullptr);
  // The token still matches here, as Withdraw does not advance it; the answer is null because
  // nothing is registered.
  EXPECT_EQ(reg.Withdraw(t2), nullptr);
}

TEST(Registration, ConcurrentReplaceAndWithdrawLeaveAtMostTheNewest) {
  using Q = flow::Chan<int>;
  flow::Registration<Q> reg;
  std::vector<std::jthread> owners;
  for (int i = 0; i < 4; ++i)
    owners.emplace_back([&] {
      for (int k = 0; k < 200; ++k) {
        auto [token, old] = reg.Replace(std::make_shared<Q>(1));
        if (old) old->Close();
        // Does nothing if another thread has replaced this queue meanwhile. The last Replace of
        // all has no successor, so its own Withdraw always succeeds and leaves nothing registered.
        reg.Withdraw(token);
      }
    });
  // Destroying the jthreads joins them, so the check below sees the final state.
  owners.clear();
  EXPECT_EQ(reg.Current().second, nullptr);
}

}  // namespace
