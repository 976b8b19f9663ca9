#include "common/connection_budget.h"

namespace common {

ConnectionBudget::Entries::iterator ConnectionBudget::Victim(const std::string* peer, bool anyState) {
  auto best = entries_.end();
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (peer != nullptr && it->second.peer != *peer) continue;
    if (!anyState && !it->second.idle) continue;
    // Idle ones go before busy ones; within each, the one that waited longest.
    if (best == entries_.end() || (it->second.idle && !best->second.idle) ||
        (it->second.idle == best->second.idle && it->second.since < best->second.since)) {
      best = it;
    }
  }
  return best;
}

ConnectionBudget::Admission ConnectionBudget::Admit(Id id, const std::string& peer, Clock::time_point now) {
  std::lock_guard lock(mu_);
  Admission a;
  if (entries_.count(id)) return a;  // the listener handed out one id twice: refuse the second
  // What is chosen for closing stops counting at once, so one flood cannot evict a connection
  // twice or count a closing one against a cap.
  auto evict = [&](Entries::iterator it) {
    a.close.push_back(it->first);
    entries_.erase(it);
  };
  size_t ofPeer = 0;
  size_t idleOfPeer = 0;
  for (const auto& [other, e] : entries_) {
    if (e.peer != peer) continue;
    ++ofPeer;
    idleOfPeer += e.idle;
  }
  // More than one may have to go: a busy connection that went idle while its peer was at its
  // idle cap is over it, and one eviction each time would keep the peer over it for good.
  while (idleOfPeer >= limits_.maxIdlePerPeer || ofPeer >= limits_.maxPerPeer) {
    auto victim = Victim(&peer, limits_.replaceLeastRecent);
    if (victim == entries_.end()) return a;  // every one of the peer's is busy
    --ofPeer;
    idleOfPeer -= victim->second.idle;
    evict(victim);
  }
  if (entries_.size() >= limits_.maxOpen) {
    auto victim = Victim(nullptr, limits_.replaceLeastRecent);
    if (victim == entries_.end()) return a;
    evict(victim);
  }
  entries_[id] = Entry{peer, true, now};
  a.accepted = true;
  return a;
}

void ConnectionBudget::Active(Id id, Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  it->second.idle = false;
  it->second.since = now;
}

std::vector<ConnectionBudget::Id> ConnectionBudget::Waiting(Id id, Clock::time_point now) {
  std::lock_guard lock(mu_);
  std::vector<Id> close;
  auto it = entries_.find(id);
  if (it == entries_.end()) return close;
  it->second.idle = true;
  it->second.since = now;
  const std::string peer = it->second.peer;
  size_t idleOfPeer = 0;
  for (const auto& [other, e] : entries_) idleOfPeer += e.peer == peer && e.idle;
  for (; idleOfPeer > limits_.maxIdlePerPeer; --idleOfPeer) {
    auto victim = Victim(&peer, false);
    close.push_back(victim->first);
    entries_.erase(victim);
  }
  return close;
}

void ConnectionBudget::Closed(Id id) {
  std::lock_guard lock(mu_);
  entries_.erase(id);  // refused, evicted, expired or closed before: nothing to do
}

std::vector<ConnectionBudget::Id> ConnectionBudget::Expired(Clock::time_point now) {
  std::lock_guard lock(mu_);
  std::vector<Id> out;
  if (limits_.idleTimeout <= Clock::duration::zero()) return out;
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->second.idle && now - it->second.since >= limits_.idleTimeout) {
      out.push_back(it->first);
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

size_t ConnectionBudget::Open() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

size_t ConnectionBudget::Idle() const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const auto& [id, e] : entries_) n += e.idle;
  return n;
}

size_t ConnectionBudget::OpenOf(const std::string& peer) const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const auto& [id, e] : entries_) n += e.peer == peer;
  return n;
}

}  // namespace common
