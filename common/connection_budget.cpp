#include "common/connection_budget.h"

#include <algorithm>

namespace common {
namespace {

// One name for the local host whichever of its addresses it came from.
std::string HostOf(const std::string& peer) { return IsLocalPeer(peer) ? std::string("127.0.0.1") : peer; }

}  // namespace

bool IsLocalPeer(const std::string& peer) { return peer == "127.0.0.1" || peer == "::1" || peer == "::ffff:127.0.0.1"; }

ConnectionBudget::ConnectionBudget(Limits limits)
    : limits_(limits), shared_(limits.maxOpen > limits.localRoom ? limits.maxOpen - limits.localRoom : 0) {}

bool ConnectionBudget::Idler(const Entry& a, const Entry& b) {
  if (a.idle != b.idle) return a.idle;
  return a.since < b.since;
}

ConnectionBudget::Entries::iterator ConnectionBudget::IdlestOf(const std::string& host, bool idleOnly) {
  auto best = entries_.end();
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->second.peer != host || (idleOnly && !it->second.idle)) continue;
    if (best == entries_.end() || Idler(it->second, best->second)) best = it;
  }
  return best;
}

ConnectionBudget::Entries::iterator ConnectionBudget::FairVictim(const std::string& host) {
  // What each host holds of the shared room: the local host only what lies beyond its own.
  std::map<std::string, size_t> held;
  for (const auto& [id, e] : entries_) ++held[e.peer];
  const std::string local = HostOf("127.0.0.1");
  if (auto it = held.find(local); it != held.end()) {
    if (it->second > limits_.localRoom) {
      it->second -= limits_.localRoom;
    } else {
      held.erase(it);
    }
  }
  const auto mine = held.find(host);
  const size_t hosts = held.size() + (mine == held.end());
  const size_t have = mine == held.end() ? 0 : mine->second;
  if (have * hosts >= shared_) return IdlestOf(host, true);  // at its share: only its own idle one
  // Below its share: the biggest holder gives way (never the newcomer's own host, since the
  // others then hold more than the share on average). Between equal holders, the idlest goes.
  size_t most = 0;
  for (const auto& [h, n] : held) most = std::max(most, n);
  auto best = entries_.end();
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    const auto h = held.find(it->second.peer);
    if (h == held.end() || h->second != most) continue;
    if (best == entries_.end() || Idler(it->second, best->second)) best = it;
  }
  return best;
}

ConnectionBudget::Admission ConnectionBudget::Admit(Id id, const std::string& peer, Clock::time_point now) {
  std::lock_guard lock(mu_);
  Admission a;
  if (entries_.count(id)) return a;  // the listener handed out one id twice: refuse the second
  const std::string host = HostOf(peer);
  // What is chosen for closing stops counting at once, so one flood cannot evict a connection
  // twice or count a closing one against the room.
  auto evict = [&](Entries::iterator it) {
    a.close.push_back(it->first);
    entries_.erase(it);
  };
  size_t ofHost = 0;
  size_t local = 0;
  for (const auto& [other, e] : entries_) {
    ofHost += e.peer == host;
    local += IsLocalPeer(e.peer);
  }
  if (limits_.maxPerPeer > 0) {
    for (; ofHost >= limits_.maxPerPeer; --ofHost) {
      const bool wasLocal = IsLocalPeer(host);
      evict(IdlestOf(host, false));
      local -= wasLocal;
    }
  }
  const bool inOwnRoom = IsLocalPeer(host) && local < limits_.localRoom;
  const size_t localShared = local > limits_.localRoom ? local - limits_.localRoom : 0;
  if (!inOwnRoom && entries_.size() - local + localShared >= shared_) {
    auto victim = FairVictim(host);
    if (victim == entries_.end()) return a;
    evict(victim);
  }
  entries_[id] = Entry{host, true, now};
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

void ConnectionBudget::Waiting(Id id, Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  it->second.idle = true;
  it->second.since = now;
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
  const std::string host = HostOf(peer);
  size_t n = 0;
  for (const auto& [id, e] : entries_) n += e.peer == host;
  return n;
}

}  // namespace common
