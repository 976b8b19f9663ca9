// The gimbal-board branch behind a tracker's copy manager, fed by a stand-in tracker through
// real pumps, with a pseudo-terminal at $PAYLOAD_ROOT/dev/ttyS3 as the gimbal board's port.
#include "visiond/flow_ipc/gbc_branch.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "common/crc16.h"
#include "platform/gimbal/command_parser.h"
#include "testing/payload_root.h"
#include "testing/wait.h"
#include "visiond/flow/flow.h"
#include "visiond/flow/node_base.h"

namespace flow_ipc {
namespace {

using namespace std::chrono_literals;

constexpr int kWidth = 1280;
constexpr int kHeight = 720;

// Hands out the region lists a test gives it, as a tracker node's output does.
class TrackerStandIn final : public node::PassThroughNode<> {
 public:
  TrackerStandIn() : PassThroughNode("Tracker", ax::AX_ID_MIN, 0) {}
  ax::Error SendFrame(const ax::NodeFrame&) override { return {}; }
  // Waits until the pump behind takes the list.
  ax::Error Push(std::vector<ax::RGN> regions) { return HandOn(ax::MakeRegionsFrame(std::move(regions), 0)); }
};

// The box overlay's place on the first copy: counts what it is given.
class CountingSink final : public node::SinkNode<> {
 public:
  CountingSink() : SinkNode("Overlay", ax::AX_ID_MIN) {}
  ax::Error SendFrame(const ax::NodeFrame& f) override {
    if (ax::RegionsOf(f) != nullptr) ++lists;
    return {};
  }
  std::atomic<int> lists{0};
};

ax::RGN Box(int x, int y, int w, int h) {
  ax::RGN r;
  r.X = x;
  r.Y = y;
  r.W = w;
  r.H = h;
  return r;
}

class GbcBranch : public ::testing::Test {
 protected:
  void SetUp() override {
    master_ = root_.serialLine("/dev/ttyS3");
    ASSERT_GE(master_, 0);
  }
  void TearDown() override { close(master_); }

  // Reads frames off the line until one satisfies `want` (within 30 s); every frame read is
  // whole and checks to a zero CRC. The command bytes of every frame are kept in `cmds`.
  template <class Want>
  bool ReadUntil(Want want) {
    return testkit::WaitFor(
        [&] {
          pollfd p{master_, POLLIN, 0};
          if (poll(&p, 1, 0) != 1) return false;
          uint8_t buf[256];
          const ssize_t n = read(master_, buf, sizeof buf);
          if (n <= 0) return false;
          pending_.insert(pending_.end(), buf, buf + n);
          for (ssize_t i = 0; i < n; ++i) {
            if (boardSide.Feed(buf[i], decoded)) ++frames;
          }
          while (pending_.size() >= gbc::kFrameSize) {
            gbc::Frame f;
            std::copy_n(pending_.begin(), gbc::kFrameSize, f.begin());
            pending_.erase(pending_.begin(), pending_.begin() + gbc::kFrameSize);
            EXPECT_EQ(common::Crc16Xmodem(f.data(), f.size()), 0);
            if (cmds.empty() || cmds.back() != f[2]) cmds.push_back(f[2]);
            if (want(f)) return true;
          }
          return false;
        },
        30s);
  }

  static float HAngle(const gbc::Frame& f) {
    float v;
    std::memcpy(&v, f.data() + 30, sizeof v);
    return v;
  }
  static bool TargetValid(const gbc::Frame& f) { return f[29] & 0x80; }

  testkit::PayloadRoot root_;
  int master_ = -1;
  std::vector<uint8_t> pending_;          // bytes read but not yet a whole frame, kept across reads
  std::vector<uint8_t> cmds;              // command bytes in the order they changed on the line
  gimbal_board::CommandParser boardSide;  // the gimbal board stand-in's own reading of the line
  gbc::PktTx decoded;
  uint64_t frames = 0;
};

TEST_F(GbcBranch, TheTrackersRegionListsSteerTheGimbalThroughTheSecondCopy) {
  TrackerStandIn tracker;
  std::unique_ptr<node::CopyManager> copies = node::NewCopyManager(-1);
  CountingSink overlay;
  ASSERT_FALSE(flow::Link(tracker, *copies, false));
  ASSERT_FALSE(flow::Link(copies->Copy(1), overlay, false));
  ax::Result<std::unique_ptr<node::Gbc>> gbc = BuildGbcBranch(*copies, kWidth, kHeight);
  ASSERT_TRUE(gbc.ok()) << gbc.error().str();
  node::Gbc& board = **gbc;
  ASSERT_EQ(copies->Nodes().size(), 2u);
  flow::PumpScope pumps;  // ends the pumps before the nodes go

  ASSERT_TRUE(ReadUntil([](const gbc::Frame& f) { return f[2] == 0x00; }));
  // A vehicle in the right half of the picture: a positive horizontal angle.
  ASSERT_FALSE(tracker.Push({Box(1000, 300, 80, 60)}));
  ASSERT_TRUE(ReadUntil([](const gbc::Frame& f) { return (f[2] >> 3) == gbc::GBC_CMD_TRACK; }));
  gbc::Frame right = board.Pkt();
  EXPECT_TRUE(TargetValid(right));
  EXPECT_GT(HAngle(right), 0.0f);
  // Then in the left half: the angle follows, with no further command change.
  ASSERT_FALSE(tracker.Push({Box(100, 300, 80, 60)}));
  ASSERT_TRUE(ReadUntil([](const gbc::Frame& f) { return HAngle(f) < 0.0f; }));
  // Lost: released.
  ASSERT_FALSE(tracker.Push({}));
  ASSERT_TRUE(ReadUntil([](const gbc::Frame& f) { return (f[2] >> 3) == gbc::GBC_CMD_NORMAL; }));
  EXPECT_EQ(cmds, (std::vector<uint8_t>{0x00, 0x31, 0x22}));  // value 0; 6 with counter 1; 4 with counter 2
  // The board stand-in took every frame: no stray byte, no bad CRC; the last one released with
  // the left-hand angle kept.
  EXPECT_GT(frames, 0u);
  EXPECT_EQ(boardSide.counts().good, frames);
  EXPECT_EQ(boardSide.counts().bad_crc, 0u);
  EXPECT_EQ(boardSide.counts().skipped, 0u);
  EXPECT_EQ(decoded.Cmd.Value(), gbc::GBC_CMD_NORMAL);
  EXPECT_FALSE(decoded.Cam.TargetValid());
  EXPECT_LT(decoded.Cam.TargetAngle[0], 0.0f);
  // The overlay's copy gets every list too.
  EXPECT_TRUE(testkit::WaitFor([&] { return overlay.lists >= 3; }));
  EXPECT_EQ(overlay.lists.load(), 3);
}

}  // namespace
}  // namespace flow_ipc
