#include "visiond/flow/flow.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "ax_test.h"
#include "testing/stderr_capture.h"
#include "testing/wait.h"
#include "visiond/ax/ivps/ivps.h"
#include "visiond/ax/pool/pool.h"
#include "visiond/ax/sys/views.h"
#include "visiond/flow/node_base.h"
#include "visiond/flow/pace.h"

namespace {

using namespace std::chrono_literals;

const std::vector<std::string> kInitCalls = {
    "AX_SYS_Init",       "AX_POOL_Exit", "AX_VIN_Init",  "AX_MIPI_RX_Init",   "AX_NPU_SDK_EX_Init_with_attr",
    "AX_POOL_SetConfig", "AX_POOL_Init", "AX_VDEC_Init", "AX_JOINT_Adv_Init", "AX_IVPS_Init",
    "AX_VENC_Init",      "AX_VO_Init"};

class Flow : public ::testing::Test {
 protected:
  void SetUp() override { AX_TEST_Reset(); }
  void TearDown() override {
    flow::StopPumps();
    flow::JoinPumps();
    AX_TEST_Reset();
  }
};

TEST_F(Flow, InitBringsTheSdkUpInItsFixedOrder) {
  ASSERT_FALSE(flow::Init());
  EXPECT_EQ(AX_TEST_CallLog(), kInitCalls);
  // The common pools are there: 3840 x 2160 NV12 frames can be had.
  ax::Result<ax::NodeFrame> f = pool::GetVideoFrame(3840, 2160, ax::AX_FORMAT_YUV420_SEMIPLANAR, -1);
  ASSERT_TRUE(f.ok());
  EXPECT_FALSE(pool::ReleaseBlock(f->Blk));
}

TEST_F(Flow, InitStopsAtTheFirstFailingStepWithItsModulesError) {
  struct Case {
    size_t step;  // 0-based
    uint32_t status;
    const char* text;
  };
  for (const Case& c :
       {Case{4, 0x800B0010, "NPU 0x800B0010"}, Case{0, 5, "SYS 0x5"}, Case{2, 0x80110001, "VIN 0x80110001"},
        Case{3, 7, "MIPI 0x7"}, Case{7, 8, "VDEC 0x8"}, Case{8, 9, "JOINT 0x9"}, Case{9, 0x800D0010, "IVPS 0x800D0010"},
        Case{10, 0xA, "VENC 0xA"}, Case{11, 0xB, "VO 0xB"}, Case{5, 0xC, "POOL 0xC"}}) {
    AX_TEST_Reset();
    AX_TEST_InjectFailure(kInitCalls[c.step].c_str(), c.status);
    EXPECT_EQ(flow::Init().str(), c.text);
    const std::vector<std::string> done(kInitCalls.begin(), kInitCalls.begin() + c.step + 1);
    EXPECT_EQ(AX_TEST_CallLog(), done) << c.text;  // nothing after, nothing undone
  }
}

// A node for the pump: a source of numbered frames or a sink that may refuse them.
class Probe final : public node::SoftwareNode<> {
 public:
  explicit Probe(const char* label) : SoftwareNode(label, ax::AX_ID_MIN) {}

  node::FrameResult GetFrame(node::Node*) override {
    std::lock_guard lock(mu_);
    ++got_;
    ax::NodeFrame f;
    f.Type = ax::NodeFrameBytes;
    f.PTS = got_;
    if (failGet_ && withFrame_) return {f, ax::Error("source broke")};
    if (failGet_) return ax::Error("source broke");
    return f;
  }
  ax::Error ReleaseFrame(const ax::NodeFrame& f) override {
    std::lock_guard lock(mu_);
    released_.push_back(f.PTS);
    cv_.notify_all();
    return {};
  }
  ax::Error SendFrame(const ax::NodeFrame& f) override {
    std::lock_guard lock(mu_);
    sent_.push_back(f.PTS);
    return refuse_ ? ax::Error("sink refused") : ax::Error();
  }

  void WaitReleased(size_t n) {
    std::unique_lock lock(mu_);
    ASSERT_TRUE(cv_.wait_for(lock, 30s, [&] { return released_.size() >= n; }));
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool refuse_ = false, failGet_ = false, withFrame_ = false;
  uint64_t got_ = 0;
  std::vector<uint64_t> released_, sent_;
};

TEST_F(Flow, GetSendHandsEveryFrameBackAndAnswersTheFirstError) {
  Probe src("Src"), dst("Dst");
  EXPECT_FALSE(flow::GetSend(src, dst));
  dst.refuse_ = true;
  EXPECT_EQ(flow::GetSend(src, dst).str(), "sink refused");
  EXPECT_EQ(dst.sent_, (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(src.released_, (std::vector<uint64_t>{1, 2}));  // also the refused one

  src.failGet_ = true;
  EXPECT_EQ(flow::GetSend(src, dst).str(), "source broke");  // no frame: nothing sent or released
  src.withFrame_ = true;
  EXPECT_EQ(flow::GetSend(src, dst).str(), "source broke");  // a frame with the error: handed back
  EXPECT_EQ(dst.sent_.size(), 2u);
  EXPECT_EQ(src.released_, (std::vector<uint64_t>{1, 2, 4}));
}

TEST_F(Flow, APumpLogsARefusingSinkAndGoesOn) {
  Probe src("Src"), dst("Sink");
  dst.refuse_ = true;
  testkit::StderrCapture capture;
  ASSERT_FALSE(flow::Link(src, dst, false));
  src.WaitReleased(3);
  flow::StopPumps();
  flow::JoinPumps();
  const std::string log = capture.Stop();
  EXPECT_NE(log.find("[Src => Sink] sink refused"), std::string::npos) << log;
  std::lock_guard lock(src.mu_);
  EXPECT_EQ(src.released_.size(), src.got_);  // every frame taken was handed back
  EXPECT_EQ(dst.sent_.size(), src.got_);
}

TEST_F(Flow, HardwareLinksBindTheNodesModuleChannels) {
  ASSERT_FALSE(flow::Init());
  ASSERT_FALSE(ivps::CreateGroup(0));
  ASSERT_FALSE(ivps::CreateGroup(1));
  class Ivps final : public node::NodeBase<> {
   public:
    explicit Ivps(int grp) : NodeBase("Ivps", ax::AX_ID_IVPS), grp_(grp) {}
    int GetGrpId() const override { return grp_; }
    node::FrameResult GetFrame(node::Node*) override { return {}; }
    ax::Error ReleaseFrame(const ax::NodeFrame&) override { return {}; }
    ax::Error SendFrame(const ax::NodeFrame&) override { return {}; }
    int grp_;
  } a(0), b(1);
  AX_TEST_ClearCallLog();
  EXPECT_FALSE(flow::Link(a, b, true));
  EXPECT_EQ(AX_TEST_CallLog(), std::vector<std::string>{"AX_SYS_Link"});
  EXPECT_EQ(flow::Link(a, b, true).str(), "SYS 0x80010012");  // b has its source
}

TEST_F(Flow, APumpWhoseSourceFailsEveryPassLogsAtTheLimitedRate) {
  Probe src("FFPipe"), dst("Sink");
  src.failGet_ = true;
  testkit::StderrCapture capture;
  const auto start = std::chrono::steady_clock::now();
  ASSERT_FALSE(flow::Link(src, dst, false));
  // The count comes a second after the first failure; the pump goes on meanwhile.
  EXPECT_TRUE(testkit::WaitFor([&] {
    if (!capture.Contains("[FFPipe => Sink] source broke (repeated ")) return false;
    std::lock_guard lock(src.mu_);
    return src.got_ > 20;
  }));
  flow::StopPumps();
  flow::JoinPumps();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
  const std::string log = capture.Stop();
  size_t lines = 0, counted = 0;
  for (size_t at = log.find("[FFPipe => Sink] source broke"); at != std::string::npos;
       at = log.find("[FFPipe => Sink] source broke", at + 1)) {
    ++lines;
    if (log.compare(at + 29, 11, " (repeated ") == 0) ++counted;
  }
  EXPECT_GE(lines, 2u) << log;
  // The first line and one per second at most, however long the wait took.
  EXPECT_LE(lines, 1u + static_cast<size_t>(seconds.count())) << log;
  EXPECT_EQ(counted, lines - 1) << log;
}

TEST(RepeatPause, DoublesWhileTheSourceAnswersTheSameErrorAndGoesBackToThePaceOtherwise) {
  flow::RepeatPause pause(1ms, 100ms);
  struct step {
    const char* failure;  // "": a frame came
    std::chrono::milliseconds pause;
  };
  const step steps[] = {
      {"no read", 1ms},  {"no read", 2ms},   {"no read", 4ms},   {"no read", 8ms}, {"no read", 16ms}, {"no read", 32ms},
      {"no read", 64ms}, {"no read", 100ms}, {"no read", 100ms}, {"", 1ms},        {"no read", 1ms},  {"no read", 2ms},
      {"IVPS 0x5", 1ms}, {"IVPS 0x5", 2ms},  {"no read", 1ms},   {"", 1ms},        {"", 1ms},
  };
  for (size_t i = 0; i < std::size(steps); ++i)
    EXPECT_EQ(pause.After(steps[i].failure), steps[i].pause) << i << ": " << steps[i].failure;
}

// A source that has ended for good (an ffmpeg child gone) costs a few tries a second: the pump's
// pauses are never shorter than asked, so on any machine the tries stay below what the pauses
// allow in the time measured; at the 1 ms pace they would be hundreds a second.
TEST_F(Flow, APumpAsksASourceThatKeepsFailingAgainAfterAGrowingPauseAndResumesWhenItGivesFrames) {
  Probe src("FFPipe"), dst("Sink");
  src.failGet_ = true;
  testkit::StderrCapture capture;
  const auto start = std::chrono::steady_clock::now();
  ASSERT_FALSE(flow::Link(src, dst, false));
  // Past the doubling (1 + 2 + ... + 64 ms in 7 tries) and a few passes at the longest pause.
  EXPECT_TRUE(testkit::WaitFor([&] {
    std::lock_guard lock(src.mu_);
    return src.got_ >= 12;
  }));
  uint64_t tries = 0;
  {
    std::lock_guard lock(src.mu_);
    tries = src.got_;
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  // 8 tries in the first 127 ms, then one per 100 ms at most; one more for a pass under way.
  EXPECT_LE(tries, 8u + static_cast<uint64_t>(ms.count()) / 100 + 1) << ms.count() << " ms";
  {
    std::lock_guard lock(src.mu_);
    src.failGet_ = false;
  }
  src.WaitReleased(5);  // frames move again
  flow::StopPumps();
  flow::JoinPumps();
  const std::string log = capture.Stop();
  EXPECT_NE(log.find("[FFPipe => Sink] source broke"), std::string::npos) << log;
}

}  // namespace
