#include "common/connection_budget.h"

namespace common {

void ConnectionBudget::DropIdle(IdleList::iterator it) {
  auto peer = idlePerPeer_.find(it->peer);
  if (peer != idlePerPeer_.end() && --peer->second == 0) idlePerPeer_.erase(peer);
  idleById_.erase(it->id);
  idle_.erase(it);
}

ConnectionBudget::Admission ConnectionBudget::Admit(Id id, const std::string& peer, Clock::time_point now) {
  std::lock_guard lock(mu_);
  Admission a;
  if (known_.count(id)) return a;  // the listener handed out one id twice: refuse the second
  // What is chosen for closing stops counting at once, so one flood cannot evict a connection
  // twice or count a closing one against the cap.
  auto evict = [&](IdleList::iterator it) {
    a.close.push_back(it->id);
    known_.erase(it->id);
    DropIdle(it);
    --open_;
  };
  if (idlePerPeer_[peer] >= limits_.maxIdlePerPeer) {
    for (auto it = idle_.begin(); it != idle_.end(); ++it) {
      if (it->peer == peer) {
        evict(it);
        break;
      }
    }
  }
  if (idlePerPeer_[peer] == 0) idlePerPeer_.erase(peer);
  if (open_ >= limits_.maxOpen) {
    if (idle_.empty()) return a;
    evict(idle_.begin());
  }
  idle_.push_back({id, peer, now});
  idleById_[id] = std::prev(idle_.end());
  ++idlePerPeer_[peer];
  known_.insert(id);
  ++open_;
  a.accepted = true;
  return a;
}

void ConnectionBudget::Active(Id id) {
  std::lock_guard lock(mu_);
  auto it = idleById_.find(id);
  if (it != idleById_.end()) DropIdle(it->second);
}

void ConnectionBudget::Closed(Id id) {
  std::lock_guard lock(mu_);
  if (known_.erase(id) == 0) return;  // refused, evicted, expired or closed before
  auto it = idleById_.find(id);
  if (it != idleById_.end()) DropIdle(it->second);
  --open_;
}

std::vector<ConnectionBudget::Id> ConnectionBudget::Expired(Clock::time_point now) {
  std::lock_guard lock(mu_);
  std::vector<Id> out;
  while (!idle_.empty() && now - idle_.front().since >= limits_.firstRequestTimeout) {
    out.push_back(idle_.front().id);
    known_.erase(out.back());
    DropIdle(idle_.begin());
    --open_;
  }
  return out;
}

size_t ConnectionBudget::Open() const {
  std::lock_guard lock(mu_);
  return open_;
}

size_t ConnectionBudget::Idle() const {
  std::lock_guard lock(mu_);
  return idle_.size();
}

}  // namespace common
