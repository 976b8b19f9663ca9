// The descriptor and thread budget of a TCP listener: how many connections it keeps open, and
// which to close, so that no host or group of hosts on the LAN, flooding in any shape, can
// starve the program or lock others out, while a lone host may use all of it.
//
// A connection is idle while it makes no progress: from its accept, and again after each
// request, until it completes a whole request (a request head, a frame, a playing session).
// The rules:
//   - room for `maxOpen` connections, `localRoom` of them kept for the address mountd connects
//     from (127.0.0.1, ::1): no other host takes that room, other 127.x addresses included.
//     The rest is shared by every host, the local one included once its own room is full;
//   - while the shared room has space, any host takes it, however much it holds already;
//   - when it is full, a newcomer from a host holding less than its fair share (the shared room
//     over the hosts holding some of it, the newcomer's counted) takes the place of the
//     idlest connection of the host holding the most: its oldest idle one, or when all of that
//     host's are busy, its least recently active one. A newcomer from a host at or above its
//     share takes the place of that host's own oldest idle connection, or is refused when all
//     of them are busy;
//   - with `maxPerPeer` (0: none), a further connection from a host holding that many takes the
//     place of that host's idlest one (mountd's carriers: one client per address);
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

// Whether `peer` (an address without its port) is the one mountd connects from: 127.0.0.1 or
// ::1 (also as an IPv4-mapped address).
bool IsLocalPeer(const std::string& peer);

class ConnectionBudget {
 public:
  using Clock = std::chrono::steady_clock;
  using Id = uint64_t;

  struct Limits {
    size_t maxOpen = 256;
    size_t localRoom = 0;   // of maxOpen, for the local address alone
    size_t maxPerPeer = 0;  // 0: no bound but the fair share
    Clock::duration idleTimeout = std::chrono::seconds(10);
  };

  struct Admission {
    bool accepted = false;
    std::vector<Id> close;  // connections to close now to make room
  };

  explicit ConnectionBudget(Limits limits);

  // A new connection `id` from `peer` (its address, without the port) at `now`, idle. Ids are
  // never reused by the listener.
  Admission Admit(Id id, const std::string& peer, Clock::time_point now);
  // The connection made progress at `now` (a whole request or frame, a session playing): it is
  // busy and its most recent activity is `now`.
  void Active(Id id, Clock::time_point now = Clock::now());
  // The connection is idle again from `now` (waiting for its next request).
  void Waiting(Id id, Clock::time_point now = Clock::now());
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

  // Whether `a` goes before `b`: idle ones before busy ones (closing one costs its client no
  // more than a reconnect), within each the one that waited longest.
  static bool Idler(const Entry& a, const Entry& b);
  // The idlest entry of `peer` (idle ones only with `idleOnly`); end() when there is none.
  Entries::iterator IdlestOf(const std::string& peer, bool idleOnly);
  // Under mu_: the entry to close for a newcomer from `peer` when the shared room is full;
  // end() when it is to be refused.
  Entries::iterator FairVictim(const std::string& peer);

  const Limits limits_;
  const size_t shared_;  // maxOpen less the local room
  mutable std::mutex mu_;
  Entries entries_;  // open and counted; a few hundred at most, so scans are cheap
};

}  // namespace common
