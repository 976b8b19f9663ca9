// The RTSP listener under floods that make themselves active: 2,000 connections from one
// address that each send one OPTIONS, and connections trickling a request one byte at a time,
// from a peer in a process of its own. The flood takes the room the server shares; the local
// host's own room holds, so a normal client from it is answered all along and one playing
// before the flood keeps receiving, and descriptors and threads stay within the budget.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "common/format.h"
#include "libs/streamserver/server.h"
#include "libs/streamserver/testing/rtsp_probe.h"
#include "libs/streamserver/testing/running_server.h"
#include "testing/clips.h"
#include "testing/flood.h"
#include "testing/wait.h"

namespace streamserver {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kMaxConnections = 64;
constexpr int kMaxThreads = 16;

TEST(StreamServerActiveFlood, OptionsAndTricklingFromOneAddressLeaveOthersServedAndPlaying) {
  testing::RunningServer server;
  std::string error;
  ASSERT_TRUE(server.Start(common::Sprintf(R"({"listen": "127.0.0.1", "rtsp": {"port": 0, "max_connections": %d,
      "first_request_timeout_s": 2, "max_threads": %d}})",
                                           kMaxConnections, kMaxThreads),
                           &error))
      << error;
  std::unique_ptr<Session> session = server->OpenSession("cam", &error);
  ASSERT_NE(session, nullptr) << error;
  std::vector<testkit::AccessUnit> units = testkit::Stream({}, &error);
  ASSERT_FALSE(units.empty()) << error;
  std::jthread feeder = testing::PacedFeeder(*session, units);
  ASSERT_TRUE(testkit::WaitFor([&] { return session->Stats().packets > 0; }, 20s));
  // A client playing since before the flood, as a ground station's would be: it stays.
  testing::RtspProbe viewer;
  ASSERT_TRUE(viewer.Play(server->RtspPort(), "/cam", 60s, &error)) << error;
  testing::RtpPacket packet;
  ASSERT_TRUE(viewer.Next(&packet, 60s));
  std::jthread watching([&](std::stop_token stop) {
    while (!stop.stop_requested()) viewer.Next(&packet, 200ms);  // keeps reading, as a player does
  });

  const int port = server->RtspPort();
  const size_t viewers = session->Stats().clients;
  testkit::FloodPlan plan;
  plan.script = ACTIVE_FLOOD_SCRIPT;
  plan.port = port;
  plan.payload = common::Sprintf("OPTIONS rtsp://127.0.0.1:%d/cam RTSP/1.0\r\nCSeq: 1\r\n\r\n", port);
  plan.trickle = 8;
  plan.trickleMs = 500;
  plan.tricklePayload = common::Sprintf("OPTIONS rtsp://127.0.0.1:%d/cam RTSP/1.0\r\nCSeq: 2\r\n\r\n", port);
  const testkit::FloodOutcome f = testkit::FloodWhileAsking(
      plan, 0, 5,
      [&] {
        bool answered = false;
        {
          testing::RtspProbe normal;
          answered = normal.Describe(port, "/cam", 60s) == 200;
        }
        // Its media's tasks go once the server has seen it leave; the next asks after that, so
        // the bound below holds one normal client's media, not a pile of them.
        EXPECT_TRUE(testkit::WaitFor([&] { return session->Stats().clients <= viewers; }));
        return answered;
      },
      30s,
      [&] {
        testing::RtspProbe normal;
        EXPECT_EQ(normal.Describe(port, "/cam", 60s), 200) << "once the flood holds what it got";
      });
  EXPECT_EQ(f.done.rfind("connected ", 0), 0u) << f.done;
  EXPECT_EQ(f.answered, 5);
  // Bounded by the limit, not by the flood's 2,000: open connections, those shut down but not
  // yet closed, and those closed whose client object has not gone yet (a loaded machine lets
  // these lag) stay within four times the limit; on top come the flood's pipe, the normal
  // client's socket, and the wake-up descriptor of each client task the server starts. Tasks:
  // the client tasks' limit and as many of GLib's own pool workers at the most.
  EXPECT_LE(f.mostFds, f.fdsBefore + 4 * kMaxConnections + kMaxThreads + 4);
  EXPECT_LE(f.mostTasks, f.tasksBefore + 2 * kMaxThreads + 8);
  watching.request_stop();
  watching.join();
  // The viewer was never evicted: it still receives.
  EXPECT_TRUE(viewer.Next(&packet, 60s));
  feeder.request_stop();
  feeder.join();
  session->Dispose();
}

}  // namespace
}  // namespace streamserver
