// The descriptor and thread budget of a TCP listener: how many connections it keeps open, and
// which to close, so that one host on the LAN, flooding in any shape, cannot starve the program
// or lock others out.
//
// A connection is idle while it makes no progress: from its accept, and again after each
// request, until it completes a whole request (a request head, a frame, a playing session).
// Busy connections (a command, a stream, an upload, a playing session) are closed only by
// their own time-outs, or, where `replaceLeastRecent` is set, for a newcomer. The rules:
//   - one peer address holds at most `maxPerPeer` connections, busy or idle, and at most
//     `maxIdlePerPeer` idle ones: a further one closes that peer's oldest idle connection, or,
//     when none of its connections is idle, is refused (with `replaceLeastRecent`: closes that
//     peer's least recently active one);
//   - at most `maxOpen` connections are open: a further one closes the oldest idle connection
//     of any peer, or is refused when none is idle (with `replaceLeastRecent`: closes the least
//     recently active one);
//   - a connection idle for `idleTimeout` is closed (zero: never).
// Pure bookkeeping: the listener closes what it is told to. Thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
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
    size_t maxPerPeer = 32;
    size_t maxIdlePerPeer = 16;
    Clock::duration idleTimeout = std::chrono::seconds(10);
    bool replaceLeastRecent = false;
  };

  struct Admission {
    bool accepted = false;
    std::vector<Id> close;  // connections to close now to make room
  };

  explicit ConnectionBudget(Limits limits) : limits_(limits) {}

  // A new connection `id` from `peer` (its address, without the port) at `now`, idle. Ids are
  // never reused by the listener.
  Admission Admit(Id id, const std::string& peer, Clock::time_point now);
  // The connection made progress at `now` (a whole request or frame, a session playing): it is
  // busy and its most recent activity is `now`.
  void Active(Id id, Clock::time_point now = Clock::now());
  // The connection is idle again from `now` (waiting for its next request). Returns the
  // connections to close now: the peer's oldest idle ones beyond `maxIdlePerPeer`, since a busy
  // connection admitted beside a full set of idle ones may turn idle after its neighbours came.
  [[nodiscard]] std::vector<Id> Waiting(Id id, Clock::time_point now = Clock::now());
  // The connection is gone (whoever closed it).
  void Closed(Id id);
  // Connections idle for the idle time-out at `now`; each is reported once.
  std::vector<Id> Expired(Clock::time_point now);

  size_t Open() const;
  size_t Idle() const;
  size_t OpenOf(const std::string& peer) const;
  const Limits& limits() const { return limits_; }

 private:
  struct Entry {
    std::string peer;
    bool idle = true;
    Clock::time_point since;  // idle since, or last active
  };
  using Entries = std::map<Id, Entry>;

  // The peer's (or anyone's, with an empty `peer`) entry that goes first: its oldest idle one,
  // or with `anyState` its least recently active one. end() when there is none.
  Entries::iterator Victim(const std::string* peer, bool anyState);

  const Limits limits_;
  mutable std::mutex mu_;
  Entries entries_;  // open and counted; a few hundred at most, so scans are cheap
};

}  // namespace common
