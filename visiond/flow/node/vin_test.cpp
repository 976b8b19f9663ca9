// The sensor input node on the stand-in SDK and the sensor drivers: its bring-up and the undo
// of each step, pipe numbers, frames, controls and the ISP run task.
#include "visiond/flow/node/vin.h"
#include "visiond/testing/id_sets.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "ax_test.h"
#include "testing/call_log.h"
#include "testing/stderr_capture.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"
#include "visiond/ax/sys/views.h"
#include "visiond/flow/flow.h"
#include "visiond/flow/id_set.h"

namespace {

using namespace std::chrono_literals;

// imx415 delivering 320 x 180 on channel 1.
std::shared_ptr<sensor::Sensor> SmallImx415() {
  // EXPECT rather than ASSERT, because ASSERT returns without a value and so works only in void
  // functions.
  sensor::Made made = sensor::New("imx415", [](sensor::Option& o) {
    o.Width = 320;
    o.Height = 180;
  });
  EXPECT_FALSE(made.err) << made.err.str();
  return made.sensor;
}

// Resets the SDK around each test and takes every kept node down, so that no ISP task or pipe
// number passes from one test to the next. Pipe numbers are compared with basePipe_, the lowest
// free one at the start, and not with a fixed number.
class VinNode : public ::testing::Test {
 protected:
  visiond::testing::IdSetsScope ids_;  // first: given back after everything else

  void SetUp() override {
    AX_TEST_Reset();
    ASSERT_FALSE(flow::Init());
    basePipe_ = node::VinPipeIds().Lowest();
  }
  void TearDown() override {
    // Destory has to come before clear(): the destructor of a Vin ends only the ISP task and would
    // leave the pipe up and its number taken. A node that the test has already taken down returns
    // at once from this second call.
    for (auto& v : made_) v->Destory();
    made_.clear();
    AX_TEST_Reset();
  }

  // The reference stays good while more nodes are added: the vector may move its pointers, but not
  // the nodes. Keeping a node here also gets it taken down when an ASSERT leaves the test early.
  node::Vin& Keep(std::unique_ptr<node::Vin> v) { return *made_.emplace_back(std::move(v)); }

  int basePipe_ = 0;
  std::vector<std::unique_ptr<node::Vin>> made_;
};

// The undo once isp::Open has succeeded and AE is not yet registered. Later failures put more
// calls in front of these, since the last step is undone first.
const std::vector<std::string> kFromIspClose = {"AX_ISP_Close", "AX_VIN_CloseSnsClk", "AX_VIN_UnRegisterSensor",
                                                "AX_VIN_Destory"};
// The undo once both AE and AWB are registered. AE is a single entry on the undo stack but shows
// up as two SDK calls, the sensor and then the library callback.
const std::vector<std::string> kFromAwb = {"AX_ISP_UnRegisterAwbLibCallback",
                                           "AX_ISP_ALG_AeUnRegisterSensor",
                                           "AX_ISP_UnRegisterAeLibCallback",
                                           "AX_ISP_Close",
                                           "AX_VIN_CloseSnsClk",
                                           "AX_VIN_UnRegisterSensor",
                                           "AX_VIN_Destory"};

// `head` is taken by value, so it can grow and be returned without touching a list of the caller.
std::vector<std::string> Prefixed(std::vector<std::string> head, const std::vector<std::string>& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

// Lets one SDK call fail per case and compares the calls recorded after it with the expected undo.
// The cases follow BringUp for a real sensor without a tuning file, so the dummy branch and the
// tuning loads do not occur. A new step in BringUp needs a case at its place here.
TEST_F(VinNode, AFailingStepUndoesTheStepsDoneInReverseOrderAndLeavesThePipeFree) {
  struct Case {
    const char* fails;
    std::vector<std::string> undone;
  };
  // From opening the clock up to and including isp::Open no step leaves anything new to undo when
  // it fails, so seven cases share this list.
  const std::vector<std::string> fromClock = {"AX_VIN_CloseSnsClk", "AX_VIN_UnRegisterSensor", "AX_VIN_Destory"};
  const Case cases[] = {
      {"AX_VIN_Create", {}},
      {"AX_VIN_SetRunMode", {"AX_VIN_Destory"}},
      {"AX_VIN_RegisterSensor", {"AX_VIN_Destory"}},
      {"AX_VIN_SetSnsAttr", {"AX_VIN_UnRegisterSensor", "AX_VIN_Destory"}},
      {"AX_VIN_OpenSnsClk", {"AX_VIN_UnRegisterSensor", "AX_VIN_Destory"}},
      {"AX_MIPI_RX_Reset", fromClock},
      {"AX_MIPI_RX_SetAttr", fromClock},
      {"AX_VIN_SetDevAttr", fromClock},
      {"AX_VIN_SetPipeAttr", fromClock},
      {"AX_VIN_SetChnAttr", fromClock},
      {"AX_VIN_SetDevBindPipe", fromClock},
      {"AX_ISP_Open", fromClock},
      {"AX_ISP_ALG_AeRegisterSensor", kFromIspClose},
      {"AX_ISP_RegisterAwbLibCallback",
       Prefixed({"AX_ISP_ALG_AeUnRegisterSensor", "AX_ISP_UnRegisterAeLibCallback"}, kFromIspClose)},
      {"AX_POOL_CreatePool", kFromAwb},
      {"AX_VIN_SetPoolAttr", kFromAwb},
      {"AX_VIN_Start", kFromAwb},
      {"AX_VIN_EnableDev", Prefixed({"AX_VIN_Stop"}, kFromAwb)},
      {"AX_VIN_StreamOn", Prefixed({"AX_VIN_DisableDev", "AX_VIN_Stop"}, kFromAwb)},
  };
  const std::shared_ptr<sensor::Sensor> sns = SmallImx415();
  for (const Case& c : cases) {
    // An injected failure is used up by the call it hits: in the next case that step succeeds
    // again and the bring-up gets further.
    AX_TEST_InjectFailure(c.fails, 0x80110014);
    ax::Result<std::unique_ptr<node::Vin>> failed = node::NewVin(sns, "");
    ASSERT_FALSE(failed.ok()) << c.fails;
    EXPECT_FALSE(failed.error().str().empty());
    EXPECT_EQ(testkit::calls::After(c.fails), c.undone) << c.fails;
    // The failed attempt must not have kept its number, or each case would move on to a higher
    // pipe.
    EXPECT_EQ(node::VinPipeIds().Lowest(), basePipe_) << c.fails;
  }
  // The pipe a failed bring-up tried is the one the next bring-up gets.
  ax::Result<std::unique_ptr<node::Vin>> good = node::NewVin(sns, "");
  ASSERT_TRUE(good.ok()) << good.error().str();
  EXPECT_EQ(Keep(std::move(*good)).GetGrpId(), basePipe_);
}

TEST_F(VinNode, TwoSensorsTakePipesInTurnAndDeliverFramesOfChannelOne) {
  ax::Result<std::unique_ptr<node::Vin>> a = node::NewVin(SmallImx415(), "");
  ASSERT_TRUE(a.ok()) << a.error().str();
  node::Vin& first = Keep(std::move(*a));
  ax::Result<std::unique_ptr<node::Vin>> b = node::NewVin(SmallImx415(), "");
  ASSERT_TRUE(b.ok()) << b.error().str();
  node::Vin& second = Keep(std::move(*b));
  EXPECT_EQ(first.GetGrpId(), basePipe_);
  // The first node still holds basePipe_, so the second gets the number after it.
  EXPECT_EQ(second.GetGrpId(), basePipe_ + 1);
  EXPECT_EQ(first.GetChnId(), 1);
  EXPECT_EQ(first.GetModId(), ax::AX_ID_VIN);
  EXPECT_EQ(first.Label(), "Vin");

  for (node::Vin* v : {&first, &second}) {
    node::FrameResult got = v->GetFrame(nullptr);
    ASSERT_TRUE(got.frame) << got.err.str();
    EXPECT_EQ(got.frame->Type, ax::NodeFrameCapture);
    EXPECT_EQ(got.frame->Width, 320);
    EXPECT_EQ(got.frame->Height, 180);
    const AX_VIDEO_FRAME_T* f = sys::VideoFrameOf(*got.frame);
    ASSERT_NE(f, nullptr);
    // A full luma plane and half as much again for chroma: 57600 + 28800 = 86400 bytes.
    EXPECT_EQ(f->u32FrameSize, 320u * 180 * 3 / 2);
    EXPECT_FALSE(v->ReleaseFrame(*got.frame));
    EXPECT_TRUE(v->ReleaseFrame(*got.frame));  // once only
  }

  // Destory takes the pipe down in order and frees its number.
  AX_TEST_ClearCallLog();
  first.Destory();
  const std::vector<std::string> order = {"AX_VIN_StreamOff",
                                          "AX_VIN_DisableDev",
                                          "AX_VIN_Stop",
                                          "AX_ISP_ALG_AeUnRegisterSensor",
                                          "AX_ISP_UnRegisterAeLibCallback",
                                          "AX_ISP_UnRegisterAwbLibCallback",
                                          "AX_ISP_Close",
                                          "AX_VIN_CloseSnsClk",
                                          "AX_VIN_UnRegisterSensor",
                                          "AX_VIN_Destory"};
  EXPECT_EQ(testkit::calls::Among(order), order);
  // The second node is still up on basePipe_ + 1, so this shows that a gap below a used number is
  // filled first.
  EXPECT_EQ(node::VinPipeIds().Lowest(), basePipe_);
}

TEST_F(VinNode, TuningFilesLoadBeforeAndAfterThePipeStartsOnlyWhenGiven) {
  const std::vector<std::string> watched = {"AX_ISP_LoadBinParams", "AX_VIN_Start", "AX_ISP_3A_LoadBinParams"};
  ax::Result<std::unique_ptr<node::Vin>> plain = node::NewVin(SmallImx415(), "");
  ASSERT_TRUE(plain.ok());
  Keep(std::move(*plain));
  // With an empty path both loads are skipped, and only the start remains of the three watched
  // calls.
  EXPECT_EQ(testkit::calls::Among(watched), std::vector<std::string>{"AX_VIN_Start"});

  const testkit::TempDir dir;
  const std::string path = dir.file("vin_tuning.bin");
  std::ofstream(path) << "tuning";
  // Without this the start of the plain node would still be in the log and spoil the comparison
  // below.
  AX_TEST_ClearCallLog();
  ax::Result<std::unique_ptr<node::Vin>> tuned = node::NewVin(SmallImx415(), path);
  ASSERT_TRUE(tuned.ok()) << tuned.error().str();
  Keep(std::move(*tuned));
  EXPECT_EQ(testkit::calls::Among(watched), watched);

  ax::Result<std::unique_ptr<node::Vin>> missing = node::NewVin(SmallImx415(), path + ".missing");
  ASSERT_FALSE(missing.ok());
  // BringUp hands the SDK's error on unchanged, so the caller sees the ISP code itself.
  EXPECT_EQ(missing.error().str(), "ISP 0x80040013");
  std::remove(path.c_str());
}

TEST_F(VinNode, TheCaptureControlsReachTheSensor) {
  ax::Result<std::unique_ptr<node::Vin>> made = node::NewVin(SmallImx415(), "");
  ASSERT_TRUE(made.ok());
  node::Vin& v = Keep(std::move(*made));
  EXPECT_FALSE(v.MirrorFlip(true, true));
  EXPECT_FALSE(v.SetFramerate(25));
  // The node checks no range of its own; the refusal of 1000 comes from the sensor driver and
  // passes through unchanged.
  EXPECT_EQ(v.SetFramerate(1000).str(), "SNS 0x800E000A");
  EXPECT_FALSE(v.SetIntegrationTime(10));
  ax::Result<int> temp = v.GetSnsTemp();
  ASSERT_TRUE(temp.ok()) << temp.error().str();
  EXPECT_GE(*temp, 20);
  EXPECT_LE(*temp, 80);

  // A null sensor is turned down before a pipe number is taken, so nothing has to be undone or
  // kept.
  ax::Result<std::unique_ptr<node::Vin>> none = node::NewVin(nullptr, "");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().str(), "sns == nil");
}

TEST_F(VinNode, AFailingIspRunIsLoggedOnceAndRetriedAfterAPause) {
  ax::Result<std::unique_ptr<node::Vin>> made = node::NewVin(SmallImx415(), "");
  ASSERT_TRUE(made.ok());
  node::Vin& v = Keep(std::move(*made));
  // Capturing starts before the first injected failure, so its log line cannot be missed.
  testkit::StderrCapture log;
  // Five failures with a pause of 200 ms after each take about one second, far below the 30 s
  // limit of the wait.
  constexpr int kFailures = 5;
  for (int i = 0; i < kFailures; ++i) AX_TEST_InjectFailure("AX_ISP_Run", 0x80040010);
  // Five failed runs, each followed by a pause, then runs again: logged once each way.
  EXPECT_TRUE(testkit::WaitFor([&] { return log.Contains("ISP runs again after 5 failed runs"); }, 30s)) << log.Text();
  // RunIsp compares each error text with the one logged last, so five equal failures leave one
  // line.
  EXPECT_EQ(log.Count("ISP run failed: ISP 0x80040010"), 1u) << log.Text();
  EXPECT_EQ(log.Count("ISP runs again after 5 failed runs"), 1u) << log.Text();
  (void)v;
}

TEST_F(VinNode, AVideoSourceThatCannotPlayIsLoggedOnceAndTheSceneStandsIn) {
  setenv("PAYLOAD_SENSOR_SOURCE", "/nonexistent/clip.mkv", 1);
  testkit::StderrCapture log;
  ax::Result<std::unique_ptr<node::Vin>> made = node::NewVin(SmallImx415(), "");
  // Cleared before the first ASSERT, which could otherwise leave the test early and pass the
  // variable on to later tests.
  unsetenv("PAYLOAD_SENSOR_SOURCE");
  ASSERT_TRUE(made.ok());
  node::Vin& v = Keep(std::move(*made));
  // Frames keep coming while the file is retried once a second: a few retries' worth of time and
  // of frames, however slowly they come.
  const auto start = std::chrono::steady_clock::now();
  int frames = 0;
  // Both bounds must be met: ten frames even when they come slowly, and 2.5 s even when they come
  // fast, enough for two retries at one a second.
  while (frames < 10 || std::chrono::steady_clock::now() - start < 2500ms) {
    node::FrameResult got = v.GetFrame(nullptr);
    ASSERT_TRUE(got.frame) << got.err.str();
    EXPECT_FALSE(v.ReleaseFrame(*got.frame));
    ++frames;
  }
  // Counted over the whole run, so a retry that logged the path again would fail here.
  EXPECT_EQ(log.Count("/nonexistent/clip.mkv"), 1u) << log.Text();
}

}  // namespace
