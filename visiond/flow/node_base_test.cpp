/*
 * Tests what nodes share: random ids, the sets that number SDK objects, and how Close ends calls
 * that are waiting. The number sets belong to the whole process, so a test that takes numbers also
 * gives them back, because other tests expect to start from 0. Waiting calls run in async tasks: a
 * short wait that must time out shows that the call is held, and a 10 s wait bounds how long its
 * end may take. Small local node classes supply the least behaviour each case needs.
 */
#include "visiond/flow/node_base.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "ax_test.h"
#include "visiond/flow/byte_pool.h"
#include "visiond/flow/flow.h"
#include "visiond/flow/id_set.h"
#include "visiond/flow/node/ivps.h"
#include "visiond/flow/node/vdec.h"
#include "visiond/flow/node/venc.h"

namespace {

using namespace std::chrono_literals;

TEST(Uuid, IsRandomVersionFourText) {
  // The third group must begin with 4, the version, and the fourth with 8, 9, a or b, whose top
  // two bits are the variant 10.
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const std::string id = node::NewUuid();
    ASSERT_EQ(id.size(), 36u);
    ASSERT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
  }
  // The set drops duplicates, so a full count means that no id came twice.
  EXPECT_EQ(seen.size(), 1000u);
}

class Sink final : public node::SinkNode<> {
 public:
  Sink() : SinkNode("Osd", ax::AX_ID_MIN) {}
  ax::Error SendFrame(const ax::NodeFrame&) override { return {}; }
};

TEST(Base, AnswersLabelModuleAndItsOwnId) {
  Sink a, b;
  // Read through the interface, so the answers are those a caller holding any node would get.
  const node::Node& n = a;
  EXPECT_EQ(n.Label(), "Osd");
  EXPECT_EQ(n.GetModId(), ax::AX_ID_MIN);
  EXPECT_NE(a.Id(), b.Id());
  node::Base base("KORVEL", ax::AX_ID_VIN);
  EXPECT_EQ(base.Label(), "KORVEL");
  EXPECT_EQ(base.GetModId(), ax::AX_ID_VIN);
  EXPECT_EQ(base.Id().size(), 36u);
}

TEST(IdSet, TakesTheLowestFreeNumberOnlyWhenTheBuildSucceeds) {
  node::IdSet set;
  // The gap at 2 must win over 4, the number after the highest.
  for (int id : {0, 1, 3}) set.Add(id);
  EXPECT_EQ(set.Lowest(), 2);

  int tried = -1;
  // Take hands the candidate number to the build and keeps it only if the build answers an empty
  // error. Here the build fails, so 2 is tried but must stay free.
  ax::Result<int> failed = set.Take([&](int id) {
    tried = id;
    return ax::Error("IVPS 0x800D0014");
  });
  EXPECT_EQ(tried, 2);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().str(), "IVPS 0x800D0014");
  EXPECT_FALSE(set.Contains(2));

  ax::Result<int> built = set.Take([](int) { return ax::Error(); });
  ASSERT_TRUE(built.ok());
  EXPECT_EQ(*built, 2);  // the number the failed build left free
  // 0, 1, 2 and 3 are now all held.
  EXPECT_EQ(set.Lowest(), 4);

  set.Remove(1);  // an IVPS node's Destory gives its number back
  EXPECT_EQ(set.Lowest(), 1);
  set.Remove(0);
  EXPECT_EQ(set.Lowest(), 0);
}

TEST(IdSet, FiveSeparateSetsStartEmpty) {
  node::IdSet* sets[] = {&node::IvpsGroupIds(), &node::VdecChnIds(), &node::VencChnIds(), &node::VinPipeIds(),
                         &node::VoLayerIds()};
  for (node::IdSet* s : sets) EXPECT_EQ(s->Lowest(), 0);
  node::IvpsGroupIds().Add(0);
  EXPECT_EQ(node::IvpsGroupIds().Lowest(), 1);
  EXPECT_EQ(node::VencChnIds().Lowest(), 0);
  EXPECT_EQ(&node::IvpsGroupIds(), sets[0]);  // one set for the process
  // The set outlives this test; a number left in it would break the later checks that Lowest is 0.
  node::IvpsGroupIds().Remove(0);
}

// Builds taken from several tasks at once: every number is handed out once, none is lost, and
// a failed build gives its number back.
TEST(IdSet, BuildsOnSeveralTasksAtOnceGetDistinctNumbers) {
  node::IdSet* sets[] = {&node::IvpsGroupIds(), &node::VdecChnIds(), &node::VencChnIds(), &node::VinPipeIds(),
                         &node::VoLayerIds()};
  // Tasks 3 and 7 fail their build (t % 4 == 3), which leaves six numbers kept out of eight tries.
  constexpr int kTasks = 8;
  for (node::IdSet* set : sets) {
    std::mutex mu;
    std::vector<int> got;
    std::atomic<int> ready{0};
    // Declared after the state the tasks capture by reference, so it is destroyed, and its threads
    // joined, before that state goes.
    std::vector<std::jthread> tasks;
    for (int t = 0; t < kTasks; ++t) {
      // t is captured by value because the loop changes it while earlier tasks are still running.
      tasks.emplace_back([&, t] {
        ++ready;
        while (ready < kTasks) std::this_thread::yield();  // all take at once
        ax::Result<int> id = set->Take([&](int) {
          std::this_thread::sleep_for(2ms);  // a build takes a while: the others overlap it
          return t % 4 == 3 ? ax::Error("VENC 0x1") : ax::Error();
        });
        if (id.ok()) {
          std::lock_guard lock(mu);
          got.push_back(*id);
        }
      });
    }
    // Destroying the jthreads joins them, so from here on got can be read without the mutex.
    tasks.clear();
    const std::set<int> distinct(got.begin(), got.end());
    EXPECT_EQ(got.size(), 6u);
    EXPECT_EQ(distinct.size(), got.size());
    for (int id : got) EXPECT_TRUE(set->Contains(id));
    // Six held numbers can fill 0 to 5 at most, so some number up to 6 must be free. If the two
    // failed builds kept theirs, 0 to 7 could all be held and the lowest would be 8.
    const int lowest = set->Lowest();
    EXPECT_FALSE(set->Contains(lowest));
    EXPECT_LE(lowest, 6);  // the failed builds' numbers came free again
    for (int id : got) set->Remove(id);
    EXPECT_EQ(set->Lowest(), 0);
  }
}

// Real nodes built on several tasks at once number their SDK objects apart.
TEST(IdSet, NodesBuiltOnSeveralTasksAtOnceGetDistinctSdkNumbers) {
  AX_TEST_Reset();
  // An ax::Error tests true when it holds a failure, so a false check on a call means that it
  // succeeded.
  ASSERT_FALSE(flow::Init());
  constexpr int kEach = 4;
  ax::Config cfg;
  cfg.Type = "h264";
  cfg.RcMode = "cbr";
  cfg.Bitrate = 500;
  cfg.Framerate = 30;
  cfg.Width = 320;
  cfg.Height = 180;
  std::vector<std::future<ax::Result<std::unique_ptr<node::Ivps>>>> ivps;
  std::vector<std::future<ax::Result<std::unique_ptr<node::Venc>>>> venc;
  std::vector<std::future<ax::Result<std::unique_ptr<node::Vdec>>>> vdec;
  for (int i = 0; i < kEach; ++i) {
    ivps.push_back(
        std::async(std::launch::async, [] { return node::NewIvps(320, 240, ax::AX_FORMAT_YUV420_SEMIPLANAR, 1, -1); }));
    // cfg is declared before the futures, and a future from std::async waits for its task when
    // destroyed, so the reference holds even if an assertion leaves the test early.
    venc.push_back(std::async(std::launch::async, [&cfg] { return node::NewVenc(cfg, false); }));
    vdec.push_back(std::async(std::launch::async, [] { return node::NewVdec("h264", 320, 240); }));
  }
  std::set<int> groups, channels, decoders;
  std::vector<std::unique_ptr<node::Ivps>> ivpsNodes;
  std::vector<std::unique_ptr<node::Venc>> vencNodes;
  std::vector<std::unique_ptr<node::Vdec>> vdecNodes;
  for (int i = 0; i < kEach; ++i) {
    ax::Result<std::unique_ptr<node::Ivps>> a = ivps[i].get();
    ax::Result<std::unique_ptr<node::Venc>> b = venc[i].get();
    ax::Result<std::unique_ptr<node::Vdec>> c = vdec[i].get();
    ASSERT_TRUE(a.ok()) << a.error().str();
    ASSERT_TRUE(b.ok()) << b.error().str();
    ASSERT_TRUE(c.ok()) << c.error().str();
    // Sets, because the tasks race: the build started as i = 0 need not get number 0.
    groups.insert((*a)->GetGrpId());
    channels.insert((*b)->GetGrpId());
    decoders.insert((*c)->GetGrpId());
    // The nodes are kept until the numbers are compared, so that none goes away and frees its
    // number for a build still running.
    ivpsNodes.push_back(std::move(*a));
    vencNodes.push_back(std::move(*b));
    vdecNodes.push_back(std::move(*c));
  }
  // Each kind counts in its own set, so each must fill exactly 0 to 3; one count shared by all
  // three would spread over 0 to 11.
  EXPECT_EQ(groups, (std::set<int>{0, 1, 2, 3}));
  EXPECT_EQ(channels, (std::set<int>{0, 1, 2, 3}));
  EXPECT_EQ(decoders, (std::set<int>{0, 1, 2, 3}));
  for (auto& n : ivpsNodes) EXPECT_FALSE(n->Destory());
  vdecNodes.clear();
  vencNodes.clear();
  AX_TEST_Reset();
}

// A pass-through node of the core: what it hands on waits in its queue of `capacity`.
class Relay final : public node::PassThroughNode<> {
 public:
  explicit Relay(size_t capacity) : PassThroughNode("Relay", ax::AX_ID_MIN, capacity) {}
  ax::Error SendFrame(const ax::NodeFrame& frame) override {
    // The payload is copied into a pooled frame, so what waits in the queue does not depend on the
    // sender's bytes, and the pool's inUse count shows how many copies are outstanding.
    ax::NodeFrame copy = node::PooledBytesFrame(node::PacketBytes(frame));
    // The pooled frame is made from the bytes alone, so the time stamp has to be carried over
    // separately.
    copy.PTS = frame.PTS;
    return HandOn(std::move(copy));
  }
};

// The frame points into `bytes` without copying, so the vector must outlive the frame's use and
// must not be resized meanwhile.
ax::NodeFrame Packet(std::vector<uint8_t>& bytes, uint64_t pts) {
  ax::NodeFrame f;
  f.Type = ax::NodeFrameBytes;
  f.Frame = bytes.data();
  f.Size = static_cast<int>(bytes.size());
  f.PTS = pts;
  return f;
}

TEST(NodeCore, SoftwareNodesAnswerTheSharedDefaults) {
  Sink sink;
  Relay relay(1);
  for (node::Node* n : {static_cast<node::Node*>(&sink), static_cast<node::Node*>(&relay)}) {
    EXPECT_EQ(n->GetChnId(), 0);
    EXPECT_EQ(n->GetGrpId(), 0);
    EXPECT_EQ(n->GetModId(), ax::AX_ID_MIN);
  }
  // No frame and no error: a sink has nothing to give, but asking it is not a failure.
  const node::FrameResult nothing = sink.GetFrame(nullptr);
  EXPECT_FALSE(nothing.frame);
  EXPECT_FALSE(nothing.err);
  EXPECT_FALSE(sink.ReleaseFrame(ax::NodeFrame{}));
  sink.Destory();
}

TEST(NodeCore, CloseEndsAWaitingGetFrameAndAWaitingSendFrameAndGivesBackWhatWasQueued) {
  // Later counts are compared with this starting level, so frames already in use elsewhere do not
  // matter.
  const node::BytePoolStats base = node::BytePoolState();
  std::vector<uint8_t> bytes = {0, 0, 1, 0x65, 7};

  // A rendezvous: the sender waits until it is taken, or until the node is closed.
  Relay meet(0);
  auto sending = std::async(std::launch::async, [&] { return meet.SendFrame(Packet(bytes, 1)); });
  EXPECT_EQ(sending.wait_for(100ms), std::future_status::timeout);
  meet.Close();
  ASSERT_EQ(sending.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(sending.get().str(), "[Relay] closed");
  EXPECT_EQ(meet.GetFrame(nullptr).err.str(), "[Relay] closed");
  EXPECT_EQ(meet.SendFrame(Packet(bytes, 2)).str(), "[Relay] closed");  // later ones at once

  // A queue of two: a waiting GetFrame ends at Close; what was queued goes back.
  Relay queue(2);
  auto getting = std::async(std::launch::async, [&] { return queue.GetFrame(nullptr); });
  EXPECT_EQ(getting.wait_for(100ms), std::future_status::timeout);
  queue.Close();
  ASSERT_EQ(getting.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(getting.get().frame);
  Relay full(2);
  ASSERT_FALSE(full.SendFrame(Packet(bytes, 3)));
  ASSERT_FALSE(full.SendFrame(Packet(bytes, 4)));
  // One pooled copy for each of the two queued frames.
  EXPECT_EQ(node::BytePoolState().inUse, base.inUse + 2);
  node::FrameResult taken = full.GetFrame(nullptr);
  ASSERT_TRUE(taken.frame);
  // First in, first out: 3 leaves before 4.
  EXPECT_EQ(taken.frame->PTS, 3u);
  full.Close();
  EXPECT_EQ(full.Queued(), 0u);
  EXPECT_EQ(node::BytePoolState().inUse, base.inUse + 1);  // the one taken is the taker's
  // Releasing must still work after Close, as a consumer may hold a frame when the node closes.
  EXPECT_FALSE(full.ReleaseFrame(*taken.frame));
  EXPECT_EQ(node::BytePoolState().inUse, base.inUse);
}

// A node whose Unlock counts, with a sleep that Close ends.
class Sleeper final : public node::SourceNode<> {
 public:
  Sleeper() : SourceNode("Sleeper", ax::AX_ID_MIN) {}
  node::FrameResult GetFrame(node::Node*) override {
    // Sleep answers false once the node is closed. An hour is far beyond the test's waits, so only
    // Close can end it in time.
    if (!Sleep(1h)) return ClosedError();
    return {};
  }
  ax::Error ReleaseFrame(const ax::NodeFrame&) override { return {}; }
  std::atomic<int> unlocks{0};

 private:
  void Unlock() override { ++unlocks; }
};

TEST(NodeCore, CloseRunsTheNodesUnlockOnceAndEndsItsSleep) {
  Sleeper n;
  auto sleeping = std::async(std::launch::async, [&] { return n.GetFrame(nullptr); });
  EXPECT_EQ(sleeping.wait_for(50ms), std::future_status::timeout);
  std::vector<std::jthread> closers;
  // Four tasks race to close the node, yet Unlock may run only once; clearing the vector joins
  // them before the count is read.
  for (int i = 0; i < 4; ++i) closers.emplace_back([&] { n.Close(); });
  closers.clear();
  ASSERT_EQ(sleeping.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(sleeping.get().err.str(), "[Sleeper] closed");
  EXPECT_EQ(n.unlocks.load(), 1);
  EXPECT_TRUE(n.Closed());
  EXPECT_FALSE(n.SendFrame(ax::NodeFrame{}));  // a source takes nothing
}

// Stopping the pumps closes their nodes: a pump waiting in a source ends without help.
TEST(NodeCore, StoppingThePumpsClosesTheirNodes) {
  Sleeper src;
  Relay dst(1);
  {
    // Leaving this block stops the pumps, so the checks on the nodes come after it.
    flow::PumpScope pumps;
    ASSERT_FALSE(flow::Link(src, dst, false));
    std::this_thread::sleep_for(20ms);  // the pump is inside the source's sleep by now
  }
  EXPECT_TRUE(src.Closed());
  EXPECT_TRUE(dst.Closed());
  EXPECT_EQ(src.unlocks.load(), 1);
}

}  // namespace
