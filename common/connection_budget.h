// The descriptor and thread budget of a TCP listener: how many connections it keeps open, and
// which to close, so that nobody on the LAN can starve the program by connecting and then
// sending nothing.
//
// A connection is idle from its accept until it completes its first request; streams, uploads
// and playing sessions have done so and are never closed here. The rules:
//   - one peer address holds at most `maxIdlePerPeer` idle connections: a further one from it
//     closes that peer's oldest idle connection;
//   - at most `maxOpen` connections are open: a further one closes the oldest idle connection
//     of any peer, or is itself refused when none is idle;
//   - an idle connection older than `firstRequestTimeout` is closed.
// Pure bookkeeping: the listener closes what it is told to. Thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <set>
#include <mutex>
#include <string>
#include <vector>

namespace common {

class ConnectionBudget {
 public:
  using Clock = std::chrono::steady_clock;
  using Id = uint64_t;

  struct Limits {
    size_t maxOpen = 256;
    size_t maxIdlePerPeer = 16;
    Clock::duration firstRequestTimeout = std::chrono::seconds(10);
  };

  struct Admission {
    bool accepted = false;
    std::vector<Id> close;  // connections to close now to make room
  };

  explicit ConnectionBudget(Limits limits) : limits_(limits) {}

  // A new connection `id` from `peer` (its address, without the port) at `now`. Ids are never
  // reused by the listener.
  Admission Admit(Id id, const std::string& peer, Clock::time_point now);
  // The connection completed a request: it is no longer idle.
  void Active(Id id);
  // The connection is gone (whoever closed it).
  void Closed(Id id);
  // Idle connections past the first-request time-out at `now`; each is reported once.
  std::vector<Id> Expired(Clock::time_point now);

  size_t Open() const;
  size_t Idle() const;
  const Limits& limits() const { return limits_; }

 private:
  struct Idler {
    Id id;
    std::string peer;
    Clock::time_point since;
  };
  using IdleList = std::list<Idler>;  // oldest first

  void DropIdle(IdleList::iterator it);

  const Limits limits_;
  mutable std::mutex mu_;
  size_t open_ = 0;
  std::set<Id> known_;  // open and counted
  IdleList idle_;
  std::map<Id, IdleList::iterator> idleById_;
  std::map<std::string, size_t> idlePerPeer_;
};

}  // namespace common
