/*
 * Numbers resources by the lowest free integer, with one mutex per set. Reserve parks a number in
 * building_, and Settle must follow, since nothing else takes it out of there.
 */
#include "visiond/flow/id_set.h"

namespace node {

int IdSet::Lowest() const {
  std::lock_guard lock(mu_);
  return LowestLocked();
}

// The caller holds mu_. With ids_ {0, 2} and building_ {1} the answer is 3.
int IdSet::LowestLocked() const {
  int id = 0;
  while (ids_.count(id) > 0 || building_.count(id) > 0) ++id;
  return id;
}

int IdSet::Reserve() {
  std::lock_guard lock(mu_);
  const int id = LowestLocked();
  building_.insert(id);
  return id;
}

void IdSet::Settle(int id, bool ok) {
  std::lock_guard lock(mu_);
  building_.erase(id);
  if (ok) ids_.insert(id);
}

void IdSet::Add(int id) {
  std::lock_guard lock(mu_);
  ids_.insert(id);
}

void IdSet::Remove(int id) {
  std::lock_guard lock(mu_);
  ids_.erase(id);
}

bool IdSet::Contains(int id) const {
  std::lock_guard lock(mu_);
  return ids_.count(id) > 0;
}

namespace {

constexpr int kSetCount = 5;

IdSet& SetNumber(int i) {
  // Never deleted, so destructors running at process exit can still use the sets; i must be below
  // kSetCount.
  static IdSet* sets = new IdSet[kSetCount];  // created empty at start, kept for the process
  return sets[i];
}

}  // namespace

IdSet& IvpsGroupIds() { return SetNumber(0); }
IdSet& VdecChnIds() { return SetNumber(1); }
IdSet& VencChnIds() { return SetNumber(2); }
IdSet& VinPipeIds() { return SetNumber(3); }
IdSet& VoLayerIds() { return SetNumber(4); }

}  // namespace node
