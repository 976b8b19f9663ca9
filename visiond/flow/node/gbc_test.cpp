// The gimbal-board node against a pseudo-terminal linked at $PAYLOAD_ROOT/dev/ttyS3: the frames
// a reader on the other end sees, their pacing, the three states and the angle edge cases.
#include "visiond/flow/node/gbc.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/child.h"
#include "common/crc16.h"
#include "testing/payload_root.h"
#include "testing/stderr_capture.h"
#include "testing/wait.h"

namespace node {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr auto kDeadline = 30s;

ax::RGN Box(int x, int y, int w, int h) {
  ax::RGN r;
  r.X = x;
  r.Y = y;
  r.W = w;
  r.H = h;
  return r;
}

ax::Error Send(Gbc& g, std::vector<ax::RGN> regions) {
  return g.SendFrame(ax::MakeRegionsFrame(std::move(regions), 0));
}

float AngleAt(const gbc::Frame& f, size_t offset) {
  float v;
  std::memcpy(&v, f.data() + offset, sizeof v);  // little-endian host
  return v;
}
float HAngle(const gbc::Frame& f) { return AngleAt(f, 30); }
float VAngle(const gbc::Frame& f) { return AngleAt(f, 34); }
uint32_t CamWord(const gbc::Frame& f) { return f[26] | f[27] << 8 | f[28] << 16 | uint32_t{f[29]} << 24; }
int Trig(const gbc::Frame& f) { return f[2] & 7; }
int Value(const gbc::Frame& f) { return f[2] >> 3; }
bool TargetValid(const gbc::Frame& f) { return CamWord(f) >> 31; }

// The CRC of the first 38 bytes as Python's binascii computes it (CRC-CCITT from 0: XMODEM).
long PythonCrc(const gbc::Frame& f) {
  std::string hex;
  char b[4];
  for (size_t i = 0; i < gbc::kCrcOffset; ++i) {
    snprintf(b, sizeof b, "%02x", f[i]);
    hex += b;
  }
  common::Child child;
  int out = -1;
  if (child.Spawn("/usr/bin/python3",
                  {"-c", "import binascii,sys; print(binascii.crc_hqx(bytes.fromhex(sys.argv[1]), 0))", hex},
                  out) != 0) {
    return -1;
  }
  std::string text;
  char buf[64];
  for (ssize_t n; (n = read(out, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  close(out);
  if (child.Wait() != 0 || text.empty()) return -1;
  return std::stol(text);
}

class GimbalBoard : public ::testing::Test {
 protected:
  void SetUp() override {
    master_ = root_.serialLine("/dev/ttyS3");
    ASSERT_GE(master_, 0);
  }
  void TearDown() override {
    if (master_ >= 0) close(master_);
  }

  struct Seen {
    gbc::Frame frame;
    Clock::time_point at;
  };

  // Reads whole frames off the line until `done` holds for the frames seen (or the deadline).
  // Every frame must start with the sync bytes and check to a zero CRC: the writer never leaves
  // part of one on the line.
  template <class Done>
  std::vector<Seen> ReadUntil(Done done) {
    std::vector<Seen> seen;
    testkit::WaitFor(
        [&] {
          if (done(seen)) return true;
          pollfd p{master_, POLLIN, 0};
          if (poll(&p, 1, 0) != 1) return false;
          uint8_t buf[256];
          const ssize_t n = read(master_, buf, sizeof buf);
          if (n <= 0) return false;
          pending_.insert(pending_.end(), buf, buf + n);
          while (pending_.size() >= gbc::kFrameSize) {
            Seen s{{}, Clock::now()};
            std::copy_n(pending_.begin(), gbc::kFrameSize, s.frame.begin());
            pending_.erase(pending_.begin(), pending_.begin() + gbc::kFrameSize);
            EXPECT_EQ(s.frame[0], 0xA9);
            EXPECT_EQ(s.frame[1], 0x5B);
            EXPECT_EQ(common::Crc16Xmodem(s.frame.data(), s.frame.size()), 0);
            seen.push_back(s);
          }
          return done(seen);
        },
        kDeadline);
    return seen;
  }
  // The next frame written after this call whose bytes are `want`.
  bool SeesFrame(const gbc::Frame& want) {
    std::vector<Seen> seen =
        ReadUntil([&](const std::vector<Seen>& s) { return !s.empty() && s.back().frame == want; });
    return !seen.empty() && seen.back().frame == want;
  }

  testkit::PayloadRoot root_;
  int master_ = -1;
  std::vector<uint8_t> pending_;  // bytes read but not yet a whole frame, kept across reads
};

TEST_F(GimbalBoard, AFrameGoesOutAtMostEvery20MsAndTheFirstCarryCommand0) {
  const Clock::time_point made = Clock::now();
  std::unique_ptr<Gbc> g = NewGbc(kWidth, kHeight);
  EXPECT_EQ(g->Label(), "Gbc");
  EXPECT_EQ(g->GetModId(), ax::AX_ID_MIN);
  EXPECT_EQ(g->GetGrpId(), 0);
  EXPECT_EQ(g->GetChnId(), 0);
  EXPECT_EQ(g->Id().size(), 36u);
  ASSERT_TRUE(g->Writing());
  node::FrameResult none = g->GetFrame(nullptr);
  EXPECT_FALSE(none.frame);
  EXPECT_FALSE(none.err);

  std::vector<Seen> seen = ReadUntil([](const std::vector<Seen>& s) { return s.size() >= 51; });
  ASSERT_GE(seen.size(), 51u);
  const gbc::Frame& first = seen.front().frame;
  EXPECT_EQ(first[2], 0x00);  // command value 0, trigger counter 0
  EXPECT_EQ(CamWord(first), 50u | 1000u << 7);
  EXPECT_EQ(HAngle(first), 0.0f);
  EXPECT_EQ(VAngle(first), 0.0f);
  EXPECT_EQ(PythonCrc(first), first[38] << 8 | first[39]);
  for (const Seen& s : seen) EXPECT_EQ(s.frame, first);  // the same bytes until a change

  // Never more than one frame a period, also after a late wake-up (no burst to catch up): every
  // frame read was written at least a period after the one before, the first a period after the
  // start. What the writer managed on this machine is reported only: the machine is shared.
  const auto elapsed = seen.back().at - made;
  EXPECT_LE(static_cast<long>(seen.size()), elapsed / kGbcPeriod) << "frames too fast";
  const double periodMs = std::chrono::duration<double, std::milli>(elapsed).count() / static_cast<double>(seen.size());
  printf("gimbal frames: %zu in %.0f ms, one each %.2f ms\n", seen.size(),
         std::chrono::duration<double, std::milli>(elapsed).count(), periodMs);
  RecordProperty("mean_period_ms", std::to_string(periodMs));
}

TEST_F(GimbalBoard, TrackingThenReleasedRaiseTheTriggerCounterOncePerTransition) {
  std::unique_ptr<Gbc> g = NewGbc(kWidth, kHeight);
  ASSERT_TRUE(g->Writing());
  const gbc::Frame start = g->Pkt();
  EXPECT_EQ(Value(start), 0);
  EXPECT_EQ(Trig(start), 0);
  EXPECT_FALSE(TargetValid(start));
  ASSERT_TRUE(SeesFrame(start));

  // An empty list before any box changes nothing.
  EXPECT_FALSE(Send(*g, {}));
  EXPECT_EQ(g->Pkt(), start);

  // Tracking: command 6 with TargetValid, the angles of the first box (centred at the right
  // edge, halfway down), the counter up once for two lists in a row.
  EXPECT_FALSE(Send(*g, {Box(kWidth - 50, kHeight / 2 - 50, 100, 100), Box(0, 0, 10, 10)}));
  const gbc::Frame tracking1 = g->Pkt();
  EXPECT_FALSE(Send(*g, {Box(kWidth / 2 - 10, kHeight / 2 - 10, 20, 20)}));
  const gbc::Frame tracking2 = g->Pkt();
  EXPECT_EQ(Value(tracking1), gbc::GBC_CMD_TRACK);
  EXPECT_EQ(Trig(tracking1), 1);
  EXPECT_TRUE(TargetValid(tracking1));
  EXPECT_NEAR(HAngle(tracking1), 16.41f, 1e-4);
  EXPECT_NEAR(VAngle(tracking1), 0.0f, 1e-6);
  EXPECT_EQ(Value(tracking2), gbc::GBC_CMD_TRACK);
  EXPECT_EQ(Trig(tracking2), 1);
  EXPECT_EQ(HAngle(tracking2), 0.0f);
  EXPECT_EQ(VAngle(tracking2), 0.0f);
  ASSERT_TRUE(SeesFrame(tracking2));
  EXPECT_EQ(PythonCrc(tracking2), tracking2[38] << 8 | tracking2[39]);

  // Released: command 4, TargetValid clear, the last angles kept; then tracking again.
  EXPECT_FALSE(Send(*g, {Box(kWidth - 50, kHeight - 50, 100, 100)}));
  EXPECT_FALSE(Send(*g, {}));
  const gbc::Frame released = g->Pkt();
  EXPECT_EQ(Value(released), gbc::GBC_CMD_NORMAL);
  EXPECT_EQ(Trig(released), 2);
  EXPECT_FALSE(TargetValid(released));
  EXPECT_NEAR(HAngle(released), 16.41f, 1e-4);
  EXPECT_NEAR(VAngle(released), 9.06f, 1e-4);
  EXPECT_EQ(CamWord(released), 50u | 1000u << 7);
  ASSERT_TRUE(SeesFrame(released));
  EXPECT_EQ(PythonCrc(released), released[38] << 8 | released[39]);
  EXPECT_FALSE(Send(*g, {}));
  EXPECT_EQ(g->Pkt(), released);
  EXPECT_FALSE(Send(*g, {Box(0, 0, 0, 0)}));
  EXPECT_EQ(Value(g->Pkt()), gbc::GBC_CMD_TRACK);
  EXPECT_EQ(Trig(g->Pkt()), 3);
}

TEST_F(GimbalBoard, TheAnglesOfTheBoxCentre) {
  struct Case {
    const char* name;
    ax::RGN box;
    int width, height;
    float h, v;
  };
  const Case cases[] = {
      {"centre", Box(950, 530, 20, 20), kWidth, kHeight, 0.0f, 0.0f},
      {"right edge", Box(1910, 530, 20, 20), kWidth, kHeight, 16.41f, 0.0f},
      {"left edge", Box(-10, 530, 20, 20), kWidth, kHeight, -16.41f, 0.0f},
      {"bottom edge", Box(950, 1070, 20, 20), kWidth, kHeight, 0.0f, 9.06f},
      {"top edge", Box(950, -10, 20, 20), kWidth, kHeight, 0.0f, -9.06f},
      {"an odd size keeps its half pixel", Box(0, 0, 3, 3), 3, 3, 0.0f, 0.0f},
      // Halfway to the right edge: atan(tan(54.7 deg) / 2) = 35.2288 degrees.
      {"halfway right", Box(1430, 530, 20, 20), kWidth, kHeight, 0.3f * 35.2288f, 0.0f},
  };
  for (const Case& c : cases) {
    const GbcAngles a = GbcTargetAngles(c.box, c.width, c.height);
    EXPECT_NEAR(a.h, c.h, 2e-4) << c.name;
    EXPECT_NEAR(a.v, c.v, 2e-4) << c.name;
  }
}

TEST_F(GimbalBoard, BoxesOfNegativeSizeAndFramesOfNoSizeCountAsNoBox) {
  std::unique_ptr<Gbc> g = NewGbc(kWidth, kHeight);
  const gbc::Frame start = g->Pkt();
  EXPECT_FALSE(Send(*g, {Box(10, 10, -5, 20), Box(10, 10, 20, -1)}));
  EXPECT_EQ(g->Pkt(), start);
  // A usable box after an unusable one is taken.
  EXPECT_FALSE(Send(*g, {Box(10, 10, -5, 20), Box(950, 530, 20, 20)}));
  EXPECT_EQ(Value(g->Pkt()), gbc::GBC_CMD_TRACK);
  EXPECT_EQ(HAngle(g->Pkt()), 0.0f);
  // Frames of other kinds are not region lists.
  ax::NodeFrame bytes;
  bytes.Type = ax::NodeFrameBytes;
  const gbc::Frame before = g->Pkt();
  EXPECT_FALSE(g->SendFrame(bytes));
  EXPECT_EQ(g->Pkt(), before);

  // A node for a frame of no size never sends NaN: every box counts as none.
  std::unique_ptr<Gbc> empty = NewGbc(0, 0);
  EXPECT_FALSE(Send(*empty, {Box(0, 0, 0, 0), Box(10, 10, 20, 20)}));
  EXPECT_EQ(Value(empty->Pkt()), 0);
  EXPECT_TRUE(std::isfinite(HAngle(empty->Pkt())));
}

TEST_F(GimbalBoard, WithoutItsPortTheNodeIsSilentAndStillFollowsTheBoxes) {
  fs::remove(root_.path("/dev/ttyS3"));
  testkit::StderrCapture log;
  std::unique_ptr<Gbc> g = NewGbc(kWidth, kHeight);
  EXPECT_FALSE(g->Writing());
  EXPECT_FALSE(Send(*g, {Box(950, 530, 20, 20)}));
  EXPECT_EQ(Value(g->Pkt()), gbc::GBC_CMD_TRACK);
  g.reset();
  EXPECT_EQ(log.Stop(), "");
}

TEST_F(GimbalBoard, AFailingWriteIsLoggedOnceAndEndsTheWrites) {
  testkit::StderrCapture capture;
  std::unique_ptr<Gbc> g = NewGbc(kWidth, kHeight);
  ASSERT_TRUE(g->Writing());
  ASSERT_TRUE(SeesFrame(g->Pkt()));
  close(master_);  // the far end hangs up: writes answer EIO
  master_ = -1;
  EXPECT_TRUE(testkit::WaitFor([&] { return !g->Writing(); }, kDeadline));
  EXPECT_FALSE(Send(*g, {Box(950, 530, 20, 20)}));  // the packet still follows
  EXPECT_EQ(Value(g->Pkt()), gbc::GBC_CMD_TRACK);
  g.reset();
  const std::string log = capture.Stop();
  EXPECT_NE(log.find("[Gbc] write to /dev/ttyS3 failed: Input/output error; no more frames"), std::string::npos) << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
}

}  // namespace
}  // namespace node
