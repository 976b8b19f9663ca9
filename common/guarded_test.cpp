/*
 * Checks the lock-protected record from one thread for its return values, then from two threads
 * for whole records. The second test relies on both fields being written in one Update, so any
 * difference a reader sees means the lock failed.
 */
#include "common/guarded.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

struct Pair {
  int a = 0;
  int b = 0;  // always equal to a when the record is seen whole
};

TEST(Guarded, GivesCopiesAndReturnsWhatTheFunctionsReturn) {
  common::Guarded<std::string> g("start");
  EXPECT_EQ(g.Get(), "start");
  g.Set("next");
  EXPECT_EQ(g.Read([](const std::string& s) { return s.size(); }), 4u);
  // The lambda returns the text from before its change, showing that the result and the stored
  // record are separate.
  const std::string old = g.Update([](std::string& s) {
    std::string was = s;
    s += "!";
    return was;
  });
  EXPECT_EQ(old, "next");
  EXPECT_EQ(g.Get(), "next!");
  g.Update([](std::string& s) { s.clear(); });  // void functions are fine too
  EXPECT_EQ(g.Get(), "");
}

TEST(Guarded, NoReaderSeesAHalfChangedRecord) {
  common::Guarded<Pair> g;
  constexpr int kSteps = 20000;
  std::jthread writer([&] {
    for (int i = 1; i <= kSteps; ++i) {
      g.Update([i](Pair& p) {
        p.a = i;
        p.b = i;
      });
    }
  });
  // Counts mismatches from both ways of reading, the copy and the function run under the lock.
  int torn = 0;
  for (int i = 0; i < kSteps; ++i) {
    const Pair p = g.Get();
    torn += p.a != p.b;
    torn += g.Read([](const Pair& q) { return q.a != q.b; });
  }
  // Joining first guarantees that the last step, 20000, is stored before the final check.
  writer.join();
  EXPECT_EQ(torn, 0);
  EXPECT_EQ(g.Get().a, kSteps);
}

}  // namespace
