// Test helpers for mountd's TCP carriers on loopback: a client's socket calls with a bounded
// wait, and a flood of silent connections (testkit::FloodWhileAsking) run beside a normal client
// while this process's descriptors and tasks are counted. Test code; the calls are used from one thread.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

#include "testing/flood.h"
#include "testing/proc_counts.h"
#include "testing/wait.h"

namespace mountd::testing {

using bytes = std::vector<uint8_t>;
constexpr int wait_ms = 20000;

inline uint16_t port_of(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

inline sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// A client connected to 127.0.0.1:`port`, or -1.
inline int connect_to(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopback(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A client connected from `source` (another loopback address, as another host would be) to
// 127.0.0.1:`port`, or -1.
inline int connect_from(const char* source, uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  inet_pton(AF_INET, source, &from.sin_addr);
  sockaddr_in to = loopback(port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Receives one message (datagram or stream piece) within the wait, or an empty one.
inline bytes receive(int fd, int timeout_ms = wait_ms) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, timeout_ms) <= 0) return {};
  uint8_t buf[4096];
  ssize_t n = recv(fd, buf, sizeof buf, 0);
  return n > 0 ? bytes(buf, buf + n) : bytes{};
}

// Reads exactly n bytes of a stream within the wait.
inline bytes receive_exactly(int fd, size_t n) {
  bytes out;
  testkit::WaitFor(
      [&] {
        while (out.size() < n) {
          pollfd p{fd, POLLIN, 0};
          if (poll(&p, 1, 0) <= 0) return false;
          uint8_t buf[4096];
          const ssize_t got = recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
          if (got <= 0) return true;  // the peer closed: what came is all there is
          out.insert(out.end(), buf, buf + got);
        }
        return true;
      },
      std::chrono::milliseconds(wait_ms));
  return out;
}

// Whether the peer closed the stream within the wait.
inline bool closed_by_peer(int fd) {
  return testkit::WaitFor(
      [&] {
        pollfd p{fd, POLLIN, 0};
        while (poll(&p, 1, 0) > 0) {
          uint8_t b[256];
          if (recv(fd, b, sizeof b, 0) <= 0) return true;
        }
        return false;
      },
      std::chrono::milliseconds(wait_ms));
}

struct flood_outcome : testkit::FloodOutcome {
  size_t fds_before = 0;     // before the flood, the bound's base
  bool fds_settled = false;  // back to fds_before + 1 (the flood's pipe) within the wait
  size_t fds_after = 0;      // at the look that settled, or at the wait's end
};

// Floods 127.0.0.1:`port` from 127.0.0.2 with 2000 connections that send nothing, 8 at a time
// (`script`, tests/peers/flood.py), while a normal client makes 5 requests (`ask`: one on a
// fresh connection, true when answered), each retried for up to 30 s as a real client
// reconnects when refused. The counts begin once this process is down to `settled_tasks` tasks.
inline flood_outcome flood_while_asking(const char* script, uint16_t port, size_t settled_tasks,
                                        const std::function<bool()>& ask) {
  testkit::WaitForCountsBackTo(0, {testkit::kAnyCount, settled_tasks});
  testkit::FloodPlan plan;
  plan.script = script;
  plan.port = port;
  flood_outcome r;
  const size_t fds_before = testkit::CountEntries("/proc/self/fd");
  bool settled = false;
  size_t after = 0;
  static_cast<testkit::FloodOutcome&>(r) = testkit::FloodWhileAsking(plan, 0, 5, ask, std::chrono::seconds(30), [&] {
    // Connections the kernel completed while the carrier's queue was full reach it late (the
    // kernel repeats its answer for up to a minute), and each stays for the first-frame limit:
    // the count comes back to the base between them, and the look that saw it is the one kept.
    testkit::ProcessCounts last;
    settled = testkit::WaitForCountsBackTo(0, {fds_before + 1, testkit::kAnyCount}, &last, std::chrono::seconds(60));
    after = last.fds;
  });
  r.fds_before = fds_before;
  r.fds_settled = settled;
  r.fds_after = after;
  return r;
}

}  // namespace mountd::testing
