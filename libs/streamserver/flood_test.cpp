// The RTSP listener under a connection flood: 2,000 connections from one address that send
// nothing, from several tasks (a Python peer in a process of its own), while a normal client on
// another address is served; the server's descriptors and threads stay within its budget.
#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "common/child.h"
#include "common/format.h"
#include "libs/streamserver/server.h"
#include "libs/streamserver/testing/rtsp_probe.h"
#include "libs/streamserver/testing/running_server.h"
#include "testing/clips.h"
#include "testing/wait.h"

namespace streamserver {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kMaxConnections = 64;
constexpr int kMaxThreads = 16;
#ifndef FLOOD_COUNT
#define FLOOD_COUNT "2000"
#endif

size_t Entries(const char* dir) {
  size_t n = 0;
  if (DIR* d = opendir(dir)) {
    while (const dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}
size_t Descriptors() { return Entries("/proc/self/fd"); }
size_t Threads() { return Entries("/proc/self/task"); }

// Reads one line from `fd` within `timeout`; empty when none came.
std::string ReadLine(int fd, std::chrono::milliseconds timeout) {
  std::string line;
  bool ended = false;
  testkit::WaitFor(
      [&] {
        for (pollfd p{fd, POLLIN, 0}; poll(&p, 1, 0) == 1;) {
          char c;
          if (read(fd, &c, 1) != 1) return true;  // the writer is gone
          if (c == '\n') return ended = true;
          line += c;
        }
        return false;
      },
      timeout, 20ms);
  return ended ? line : std::string();
}

std::string FloodConfig() {
  return common::Sprintf(R"({"listen": "127.0.0.1", "rtsp": {"port": 0, "max_connections": %d,
      "first_request_timeout_s": 1, "max_threads": %d}})",
                         kMaxConnections, kMaxThreads);
}

TEST(StreamServerFlood, IdleConnectionsFromOneAddressNeitherStarveTheServerNorANormalClient) {
  testing::RunningServer server;
  std::string error;
  ASSERT_TRUE(server.Start(FloodConfig(), &error)) << error;
  std::unique_ptr<Session> session = server->OpenSession("cam", &error);
  ASSERT_NE(session, nullptr) << error;
  std::vector<testkit::AccessUnit> units = testkit::Stream({}, &error);
  ASSERT_FALSE(units.empty()) << error;
  // The stream is fed at its pace all along, as a camera's would be.
  std::jthread feeder = testing::PacedFeeder(*session, units);
  ASSERT_TRUE(testkit::WaitFor([&] { return session->Stats().packets > 0; }));
  // A client served before the flood: the server's tasks for one client exist from here on.
  testing::RtspProbe first;
  ASSERT_EQ(first.Describe(server->RtspPort(), "/cam", 60s), 200);
  const size_t watching = session->Stats().clients;
  const size_t fdsBefore = Descriptors();
  const size_t threadsBefore = Threads();

  common::Child flood;
  int out = -1;
  ASSERT_EQ(flood.Spawn("/usr/bin/python3",
                        {PAYLOAD_SOURCE_DIR "/tests/peers/flood.py", "127.0.0.1", std::to_string(server->RtspPort()),
                         FLOOD_COUNT, "8", "127.0.0.2"},
                        out),
            0);

  // While the flood goes on: the budget holds and a normal client is answered.
  std::atomic<bool> flooding{true};
  std::atomic<size_t> mostFds{0}, mostThreads{0};
  std::thread sampler([&] {
    while (flooding) {
      mostFds = std::max(mostFds.load(), Descriptors());
      mostThreads = std::max(mostThreads.load(), Threads());
      std::this_thread::sleep_for(5ms);
    }
  });
  int served = 0;
  std::vector<Clock::duration> took;
  for (int i = 0; i < 5; ++i) {
    const auto t0 = Clock::now();
    // Retried, as a real client reconnects when shut: on a busy machine the first-request
    // time-out can run out before the server reads the request. The promise is an answer all
    // along, not how soon.
    served += testkit::WaitFor(
        [&] {
          testing::RtspProbe normal;
          return normal.Describe(server->RtspPort(), "/cam", 60s) == 200;
        },
        30s, 20ms);
    took.push_back(Clock::now() - t0);
    // Its media's tasks go once the server has seen it leave; the next asks after that, so the
    // bounds below hold one normal client's media, not a pile of them.
    EXPECT_TRUE(testkit::WaitFor([&] { return session->Stats().clients <= watching; }));
  }
  const std::string done = ReadLine(out, 120s);
  flooding = false;
  sampler.join();
  EXPECT_EQ(done.rfind("connected ", 0), 0u) << done;
  EXPECT_EQ(served, 5);
  for (Clock::duration d : took) {
    std::printf("normal client answered in %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()));
  }
  std::printf("flood: %s; most descriptors %zu (from %zu), most threads %zu (from %zu)\n", done.c_str(), mostFds.load(),
              fdsBefore, mostThreads.load(), threadsBefore);
  // Bounded by the limit, not by the flood's 2,000: open connections, those shut down but not
  // yet closed, and those closed whose client object has not gone yet (a loaded machine lets
  // these lag) stay within four times the limit; on top come the flood's child pipe, the normal
  // client's socket, and the wake-up descriptor of each client task the server starts.
  EXPECT_LE(mostFds.load(), fdsBefore + 4 * kMaxConnections + kMaxThreads + 4);
  // Client tasks up to their limit, and as many of GLib's own pool workers at the most; the
  // sampler and the normal client's media on top.
  EXPECT_LE(mostThreads.load(), threadsBefore + 2 * kMaxThreads + 8);

  // Connections that never sent a request are shut down after the first-request time-out,
  // though their peer holds them.
  EXPECT_TRUE(testkit::WaitFor([&] { return Descriptors() <= fdsBefore + 2; }, 30s, 50ms)) << Descriptors();
  testing::RtspProbe after;
  EXPECT_EQ(after.Describe(server->RtspPort(), "/cam", 60s), 200);

  flood.Signal(SIGTERM);
  close(out);
  flood.Wait();
  feeder.request_stop();
  feeder.join();
  session->Dispose();
}

}  // namespace
}  // namespace streamserver
