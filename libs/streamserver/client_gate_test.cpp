#include "libs/streamserver/client_gate.h"

#include <gtest/gtest.h>

#include <string>

namespace streamserver {
namespace {

// Feeds a gate with a sequence of units: K key frame, P other picture; each with the queue level
// the client has at that moment. The result is one letter per unit: + passed, . dropped.
struct Step {
  char kind;
  size_t queued;
};

std::string Feed(ClientGate& gate, const std::vector<Step>& steps, size_t size = 100) {
  std::string out;
  for (const Step& s : steps) out += gate.Offer(s.kind == 'K', s.queued, size) ? '+' : '.';
  return out;
}

TEST(ClientGate, StartsAtTheFirstKeyFrame) {
  ClientGate gate(1000);
  EXPECT_EQ(Feed(gate, {{'P', 0}, {'P', 0}, {'K', 0}, {'P', 100}, {'P', 200}}), "..+++");
  EXPECT_TRUE(gate.Started());
  EXPECT_EQ(gate.Dropped(), 0u);  // what came before the start is not a loss
}

TEST(ClientGate, AFullQueueLosesUnitsUntilAKeyFrameFits) {
  ClientGate gate(1000);
  EXPECT_EQ(Feed(gate, {{'K', 0}, {'P', 850}, {'P', 950}, {'P', 0}, {'K', 950}, {'P', 0}, {'K', 0}, {'P', 100}}),
            "++....++");
  EXPECT_EQ(gate.Dropped(), 4u);
}

TEST(ClientGate, AUnitLargerThanTheQueuePassesIntoAnEmptyQueue) {
  ClientGate gate(1000);
  EXPECT_EQ(Feed(gate, {{'K', 0}}, 5000), "+");
  EXPECT_EQ(Feed(gate, {{'P', 1}}, 5000), ".");
  EXPECT_EQ(Feed(gate, {{'K', 0}}, 5000), "+");
}

TEST(ClientGate, AUnitThatNeverReachedTheClientCountsAsLostAndItWaitsForAKeyFrame) {
  ClientGate gate(1000);
  EXPECT_EQ(Feed(gate, {{'K', 0}}), "+");
  gate.Lose();
  EXPECT_EQ(gate.Dropped(), 1u);
  EXPECT_EQ(Feed(gate, {{'P', 0}, {'K', 0}, {'P', 100}}), ".++");
  EXPECT_EQ(gate.Dropped(), 2u);
}

}  // namespace
}  // namespace streamserver
