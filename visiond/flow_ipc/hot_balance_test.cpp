// Hot balance: the cycle as a table of temperatures, and the task against a source processor
// that records its calls, with the SoC temperature read from a file under PAYLOAD_ROOT.
#include "visiond/flow_ipc/hot_balance.h"
#include "testing/wait.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "testing/payload_root.h"
#include "testing/run.h"
#include "visiond/flow/node_base.h"

namespace {

using namespace std::chrono_literals;

TEST(HotBalance, CyclesSwitchAtTempHighAndBelowTempNormal) {
  ax::HotBalanceConfig s;
  s.TempHigh = 80;
  s.TempNormal = 70;
  struct Step {
    int milliDeg;
    bool toEfficient;
    bool toPerformance;
    bool hotAfter;
  };
  // The rows are one sequence, not separate cases: `hot` carries over from row to row. 79000
  // leaves the state hot only because 80000 came before it; the same 79 degrees in the first row
  // leaves it cool.
  const Step steps[] = {
      {79999, false, false, false},                               // 79 whole degrees: cool
      {80000, true, false, true},                                 // 80.0 switches to the efficient rate
      {79000, false, false, true},                                // between the two: nothing
      {70000, false, false, true},  {69900, false, true, false},  // whole degrees 69: back to performance
      {69000, false, false, false}, {-500, false, false, false},  // truncated toward zero: 0
  };
  bool hot = false;
  for (const Step& st : steps) {
    const flow_ipc::HotBalanceStep got = flow_ipc::HotBalanceCycle(hot, flow_ipc::WholeDegrees(st.milliDeg), s);
    EXPECT_EQ(got.toEfficient, st.toEfficient) << st.milliDeg;
    EXPECT_EQ(got.toPerformance, st.toPerformance) << st.milliDeg;
    EXPECT_EQ(hot, st.hotAfter) << st.milliDeg;
  }
  // TempNormal above TempHigh: both checks in one cycle, hot and straight back.
  s.TempNormal = 90;
  // 85 >= 80 sets hot, and the second check then finds 85 < 90 and clears it, so both steps are
  // reported and the state ends where it began.
  hot = false;
  const flow_ipc::HotBalanceStep both = flow_ipc::HotBalanceCycle(hot, 85, s);
  EXPECT_TRUE(both.toEfficient && both.toPerformance);
  EXPECT_FALSE(hot);
}

// Records the frame-rate calls; nothing else is used by the task.
class FakeProcessor final : public node::SourceNode<node::SrcProcessor> {
 public:
  FakeProcessor() : SourceNode("Fake", ax::AX_ID_MIN) {}
  node::FrameResult GetFrame(node::Node*) override { return ax::Error("no frames"); }
  ax::Error ReleaseFrame(const ax::NodeFrame&) override { return {}; }
  ax::Error Dewarp(bool) override { return {}; }
  // 7 differs from the 0 set while hot, so a later "mode 7" can only be the remembered value.
  ax::Result<int> GetFixFramerateMode() override { return modeErr ? ax::Result<int>(ax::Error("mode")) : 7; }
  ax::Result<int> GetSnsTemp() override { return 0; }
  ax::Error NightMode(bool) override { return {}; }
  ax::Error RegisterReportAE(std::shared_ptr<node::TextQueue>, int) override { return {}; }
  ax::Error RegisterReportAF(std::shared_ptr<node::TextQueue>, int, int, int, int, int, int, int, bool) override {
    return {};
  }
  ax::Error SetFixFramerateMode(int mode) override {
    Note("mode " + std::to_string(mode));
    return {};
  }
  ax::Error SetFramerate(int fps) override {
    Note("fps " + std::to_string(fps));
    return {};
  }
  ax::Error SetIntegrationTime(int) override { return {}; }
  ax::Error UnRegisterReportAF() override { return {}; }
  ax::Error UnRegisterReportAF(const std::shared_ptr<node::TextQueue>&) override { return {}; }
  ax::Error UpsideDown(bool) override { return {}; }
  ax::Error Zoom(double) override { return {}; }

  // Returns a copy made under the lock, since the test polls the list while the task's thread may
  // be appending to it.
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // Read without the lock, so it has to be set before RunHotBalance starts.
  bool modeErr = false;

 private:
  void Note(std::string s) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(s));
  }
  std::mutex mu_;
  std::vector<std::string> calls_;
};

class HotBalanceTask : public ::testing::Test {
 protected:
  void SetUp() override {
    ax::Config c;
    c.HotBalance = {.Enable = true, .TempHigh = 80, .TempNormal = 70, .FpsPerformance = 30, .FpsEfficient = 15};
    config_ = std::make_shared<ax::SharedConfig>(c);
  }
  void SetTemp(const std::string& text) {
    const std::string path = root_.path("/sys/class/thermal/thermal_zone0/temp");
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the rename puts it in place.
    std::ofstream(path + ".new") << text;
    std::filesystem::rename(path + ".new", path);  // never read half-written
  }
  testkit::PayloadRoot root_{"/sys/class/thermal/thermal_zone0"};
  std::shared_ptr<ax::SharedConfig> config_;
  // Keeps the real order of start delay, then period, but shrinks the 4 s before the first reading
  // to about 3 ms.
  const flow_ipc::HotBalanceTiming fast_{.startDelay = 1ms, .period = 2ms};
};

TEST_F(HotBalanceTask, HeatLowersTheSensorRateAndCoolingRestoresRateAndMode) {
  FakeProcessor sp;
  // The file must exist before the task's first reading, or the task would end with an error. 75
  // lies between the thresholds, so it causes no step whether or not the task reads it before
  // 80000 replaces it.
  SetTemp("75000\n");
  ax::Error end;
  // Declared after `sp` and `end`, so it is destroyed first: if an assertion below returns early,
  // the jthread's destructor requests the stop and joins while both still exist.
  std::jthread task([&](std::stop_token stop) { end = flow_ipc::RunHotBalance(stop, &sp, config_, fast_); });
  SetTemp("80000\n");
  // Going hot makes two calls, the mode and the rate. Without this wait the cooler value could
  // replace 80000 before any cycle had read it, and nothing would switch.
  ASSERT_TRUE(testkit::WaitFor([&] { return sp.Calls().size() >= 2; }));
  SetTemp("69900\n");
  ASSERT_TRUE(testkit::WaitFor([&] { return sp.Calls().size() >= 4; }));
  task.request_stop();
  // `end` is written by the task's thread without a lock, so it may be read only after the join.
  task.join();
  EXPECT_FALSE(end) << end.str();
  // The exact list also shows that a lasting temperature repeats no call, and that the order is
  // mirrored: mode before rate when heating up, rate before mode when cooling down.
  EXPECT_EQ(sp.Calls(), (std::vector<std::string>{"mode 0", "fps 15", "fps 30", "mode 7"}));
}

TEST_F(HotBalanceTask, ErrorsEndOnlyTheTask) {
  struct Case {
    const char* name;
    bool processor;
    bool modeErr;
    const char* temp;  // nullptr: no file
    // Compared as a prefix, so the system's own wording after "open" does not matter.
    std::string want;
  };
  // Each row gets past the checks before the one it names: the unreadable mode comes with a
  // processor, and the missing file with a processor and a readable mode.
  const Case cases[] = {
      {"no source processor", false, false, "50000", "srcProcessorNode == nil"},
      {"mode unreadable", true, true, "50000", "mode"},
      {"no temperature file", true, false, nullptr, "open"},
  };
  for (const Case& c : cases) {
    // Clears the temperature left by the previous row, so that the row without a file really has
    // none; removing a file that is absent is no error here.
    std::filesystem::remove(root_.path("/sys/class/thermal/thermal_zone0/temp"));
    if (c.temp) SetTemp(c.temp);
    FakeProcessor sp;
    sp.modeErr = c.modeErr;
    // No stop is ever requested, and the task's body runs on the test's own thread, so the call
    // below can return only through the error under test.
    std::stop_source never;
    const ax::Error err = flow_ipc::RunHotBalance(never.get_token(), c.processor ? &sp : nullptr, config_, fast_);
    EXPECT_EQ(err.str().substr(0, c.want.size()), c.want) << c.name << ": " << err.str();
  }
}

}  // namespace
