// Pipelines built by the manager on the stand-in SDK and sensor, with the streaming server on
// loopback (port 0): construction edge cases, recording, photos with their EXIF tags, setters.
#include "visiond/flow_ipc/pipeline_manager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>

#include "ax_test.h"
#include "common/settings.h"
#include "libs/streamserver/testing/running_server.h"
#include "platform/usbcam/camera.h"
#include "testing/call_log.h"
#include "testing/clips.h"
#include "testing/payload_root.h"
#include "testing/run.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"
#include "visiond/ax/joint/testing/colour_model.h"
#include "visiond/flow/flow.h"
#include "visiond/testing/nv12_pictures.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kServerJson = R"({"listen": "127.0.0.1", "rtsp": {"enabled": true, "port": 0}})";

ax::Config SensorChannel() {
  ax::Config c;
  c.Src = "vin://imx415?width=640&height=360";
  c.Rtsp = true;
  c.RtspPath = "live";
  c.Dvr = true;
  c.Type = "h264";
  c.Bitrate = 1024;
  c.RcMode = "cbr";
  c.Framerate = 30;
  c.Width = 640;
  c.Height = 360;
  c.InfoOsd = true;
  c.DigitalZoom = 1;
  return c;
}

class Pipelines : public ::testing::Test {
 protected:
  void SetUp() override {
    cwd_ = fs::current_path();  // tests that run ffmpeg work in the scratch folder
    AX_TEST_Reset();
    std::string err;
    ASSERT_TRUE(server_.Start(kServerJson, &err)) << err;
  }
  void TearDown() override {
    flow::StopPumps();
    flow::JoinPumps();
    manager_.reset();
    AX_TEST_Reset();
    server_.Stop();
    // Whatever the test did: the next one must not start in a folder about to be removed.
    std::error_code ec;
    fs::current_path(cwd_, ec);
  }

  flow_ipc::PipelineManager& Manager(std::vector<ax::Config> list) {
    configs_ = ax::MakeConfigs(std::move(list));
    ax::Result<std::unique_ptr<flow_ipc::PipelineManager>> m = flow_ipc::MakePipelineManager(configs_, *server_);
    EXPECT_TRUE(m.ok()) << m.error().str();
    manager_ = std::move(*m);
    return *manager_;
  }

  ax::Result<flow_ipc::Pipeline*> Build(int chn) { return manager_->BuildPipeline(chn, configs_[chn]); }

  testkit::TempDir scratch_;
  fs::path cwd_;
  testkit::PayloadRoot root_{"/mnt/mmc/VID", "/mnt/mmc/IMG"};
  streamserver::testing::RunningServer server_;
  ax::Configs configs_;
  std::unique_ptr<flow_ipc::PipelineManager> manager_;
};

TEST_F(Pipelines, ASensorChannelWithStreamAndRecordBuildsBothBranchesAndPublishes) {
  Manager({SensorChannel()});
  ax::Result<flow_ipc::Pipeline*> p = Build(0);
  ASSERT_TRUE(p.ok()) << p.error().str();
  flow_ipc::Pipeline& pl = **p;
  EXPECT_NE(pl.SrcProcessorNode(), nullptr);
  EXPECT_NE(pl.PrimaryIvpsNode(), nullptr);
  ASSERT_NE(pl.VencNode(), nullptr);
  ASSERT_NE(pl.DvrVencNode(), nullptr);
  EXPECT_NE(pl.VencNode(), pl.DvrVencNode());
  EXPECT_EQ(pl.SrcWidth(), 640);
  EXPECT_EQ(pl.SrcHeight(), 360);
  ASSERT_FALSE(pl.StartPublish("rtsp://127.0.0.1/live"));
  EXPECT_EQ(streamserver::testing::ProbeOverTcp(server_.Url("live"), testkit::Scaled(20s)), "h264,640,360");
}

TEST_F(Pipelines, ConstructionEdgeCases) {
  struct Case {
    const char* name;
    ax::Config config;
    const char* error;  // nullptr: the build succeeds
  };
  auto with = [](auto change) {
    ax::Config c = SensorChannel();
    c.Rtsp = false;
    c.Dvr = false;
    change(c);
    return c;
  };
  const std::vector<Case> cases = {
      {"copy with detection", with([](ax::Config& c) {
         c.Src = "copy://?chn=0";
         c.Detect.Enable = true;
       }),
       "copy source: detection needs a source processor of its own"},
      {"copy with an image tracker", with([](ax::Config& c) {
         c.Src = "copy://?chn=0";
         c.Track.Enable = true;
         c.Track.Algorithm = "kcf";
       }),
       "copy source: kcf tracking needs a source processor of its own"},
      {"copy of a later channel", with([](ax::Config& c) { c.Src = "copy://?chn=3"; }),
       "copy source: channel 3 has no primary IVPS stage built before this one"},
      {"detection without its model file", with([](ax::Config& c) {
         c.Detect.Enable = true;
         c.Detect.Model = "/nowhere/model.onnx";
       }),
       "open /nowhere/model.onnx: No such file or directory"},
      // Fails its channel only: built without nodes, its error logged.
      {"usb picture outside its raw frame", with([](ax::Config& c) { c.Src = "usb://tevra?height=194"; }), nullptr},
      {"usb without a camera", with([](ax::Config& c) { c.Src = "usb://tevra"; }), nullptr},
      {"pip of a later channel", with([](ax::Config& c) { c.Src = "pip://?chn0=0&chn1=40"; }),
       "pip source: channel 40 has no primary IVPS stage built before this one"},
      {"pip of a dummy channel", with([](ax::Config& c) { c.Src = "pip://?chn1=1"; }),
       "pip source: channel 1 has no primary IVPS stage built before this one"},
      {"HDMI", with([](ax::Config& c) { c.Hdmi = true; }), nullptr},
      {"pip of one channel twice", with([](ax::Config& c) { c.Src = "pip://?chn0=0&chn1=0"; }), nullptr},
      {"pip on the NPU of a copy", with([](ax::Config& c) { c.Src = "pip://?chn0=2&chn1=0&npu=true"; }), nullptr},
      {"dewarp of five numbers", with([](ax::Config& c) { c.Src += "&dewarp=1,2,3,4,5"; }),
       "dewarp: 5 numbers, 6 wanted"},
      {"dewarp of seven numbers", with([](ax::Config& c) { c.Src += "&dewarp=1,2,3,4,5,6,7"; }),
       "dewarp: 7 numbers, 6 wanted"},
      {"seq at frame rate 0", with([](ax::Config& c) {
         c.Src = "seq://?dir=/nowhere";
         c.Framerate = 0;
       }),
       "seq source: Framerate 0 gives no frame interval"},
      {"unknown sensor", with([](ax::Config& c) { c.Src = "vin://nosuch"; }), "not support sensor: nosuch"},
      {"dummy", with([](ax::Config& c) { c.Src = "dummy://"; }), nullptr},
      {"copy of channel 0", with([](ax::Config& c) { c.Src = "copy://?chn=0"; }), nullptr},
      {"copy of a copy", with([](ax::Config& c) { c.Src = "copy://?chn=2"; }), nullptr},
  };
  std::vector<ax::Config> list = {SensorChannel()};
  list[0].Rtsp = false;
  list[0].Dvr = false;
  list.push_back(with([](ax::Config& c) { c.Src = "dummy://"; }));
  list.push_back(with([](ax::Config& c) { c.Src = "copy://?chn=0"; }));
  for (const Case& c : cases) list.push_back(c.config);
  Manager(list);
  ASSERT_TRUE(Build(0).ok());
  ASSERT_TRUE(Build(1).ok());
  ASSERT_TRUE(Build(2).ok());
  for (size_t i = 0; i < cases.size(); ++i) {
    const int chn = static_cast<int>(i) + 3;
    ax::Result<flow_ipc::Pipeline*> p = Build(chn);
    if (cases[i].error == nullptr) {
      EXPECT_TRUE(p.ok()) << cases[i].name << ": " << p.error().str();
    } else {
      ASSERT_FALSE(p.ok()) << cases[i].name;
      EXPECT_EQ(p.error().str(), cases[i].error) << cases[i].name;
      EXPECT_EQ(manager_->Get(chn), nullptr) << cases[i].name;
    }
  }
  // A dummy channel has no nodes; a copy shares channel 0's primary stage.
  EXPECT_EQ(manager_->Get(1)->NodeCount(), 0u);
  EXPECT_EQ(manager_->Get(1)->PrimaryIvpsNode(), nullptr);
  EXPECT_EQ(manager_->Get(2)->PrimaryIvpsNode(), manager_->Get(0)->PrimaryIvpsNode());
  EXPECT_EQ(manager_->Get(2)->SrcProcessorNode(), nullptr);
  // Only a pip channel has a compositor; "npu" picks the NPU one.
  EXPECT_EQ(manager_->Get(0)->PipNode(), nullptr);
  for (flow_ipc::Pipeline* pl : {manager_->Get(0), manager_->Get(1), manager_->Get(2)})
    EXPECT_EQ(pl->HdmiNode(), nullptr);
  for (size_t i = 0; i < cases.size(); ++i) {
    flow_ipc::Pipeline* pl = manager_->Get(static_cast<int>(i) + 3);
    const std::string name = cases[i].name;
    if (name == "usb picture outside its raw frame") {
      EXPECT_EQ(pl->NodeCount(), 0u);
      EXPECT_EQ(pl->SetSize(320, 180).str(), "vencNode == nil");
    }
    if (name == "HDMI") {
      ASSERT_NE(pl->HdmiNode(), nullptr);
      EXPECT_EQ(pl->HdmiNode()->Label(), "Hdmi");
    }
    if (name == "pip of one channel twice") {
      ASSERT_NE(pl->PipNode(), nullptr);
      EXPECT_EQ(pl->PipNode()->Label(), "PipVo");
      EXPECT_EQ(pl->SrcWidth(), 640);
    }
    if (name == "pip on the NPU of a copy") {
      ASSERT_NE(pl->PipNode(), nullptr);
      EXPECT_EQ(pl->PipNode()->Label(), "PipNpu");
    }
  }
}

TEST_F(Pipelines, OperationsWithoutTheirNodeAnswerWhichIsMissing) {
  ax::Config dummy;
  dummy.Src = "dummy://";
  Manager({dummy});
  ax::Result<flow_ipc::Pipeline*> p = Build(0);
  ASSERT_TRUE(p.ok());
  flow_ipc::Pipeline& pl = **p;
  struct Case {
    const char* name;
    ax::Error got;
    const char* want;
  };
  const Case cases[] = {
      {"StartRecord", pl.StartRecord(), "recordNode == nil"},
      {"StopRecord", pl.StopRecord(), "recordNode == nil"},
      {"IsRecording", pl.IsRecording().error(), "recordNode == nil"},
      {"StartPublish", pl.StartPublish("rtsp://127.0.0.1/x"), "rtspNode == nil"},
      {"SetSize", pl.SetSize(1, 2), "vencNode == nil"},
      {"SetType", pl.SetType("h265"), "vencNode == nil"},
      {"SetBitrate", pl.SetBitrate(5), "vencNode == nil"},
      {"SetZoom", pl.SetZoom(2), "srcProcessorNode == nil"},
      {"SetNightMode", pl.SetNightMode(true), "srcProcessorNode == nil"},
      {"SetInfoOsd", pl.SetInfoOsd(true), "primaryIvpsNode == nil"},
      {"SetPipMode", pl.SetPipMode(2), "node pip chn"},
      {"SetSnsFps", pl.SetSnsFps(25), "not support"},
      {"GetSnsTemp", pl.GetSnsTemp().error(), "not support"},
      {"StartTracking", pl.StartTracking(0.5, 0.5, 10, 10), "trackerNode == nil"},
      {"StartDetect", pl.StartDetect(), "detecterNode == nil"},
      {"RegisterReportAE", pl.RegisterReportAE(nullptr, 10), "srcProcessorNode == nil"},
      {"Takephoto", pl.Takephoto(1).error(), "primaryIvpsNode == nil"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got.str(), c.want) << c.name;
  // Equal values need no node at all.
  EXPECT_FALSE(pl.SetZoom(0));
  EXPECT_FALSE(pl.SetInfoOsd(false));
}

TEST_F(Pipelines, ARecordingStartedAndStoppedDecodesAndIsRecordingCountsSeconds) {
  Manager({SensorChannel()});
  ax::Result<flow_ipc::Pipeline*> p = Build(0);
  ASSERT_TRUE(p.ok()) << p.error().str();
  flow_ipc::Pipeline& pl = **p;
  EXPECT_EQ(pl.IsRecording().value_or(-1), 0);
  ASSERT_FALSE(pl.StartRecord());
  EXPECT_GE(pl.IsRecording().value_or(-1), 1);
  ASSERT_TRUE(testkit::WaitFor([&] { return pl.IsRecording().value_or(0) >= 3; }, 20s));
  const std::string file = pl.RecordNode()->FilePath();
  EXPECT_NE(file.find("/mnt/mmc/VID/VID_"), std::string::npos) << file;
  // "codec,width,height,frames" of the file as ffprobe reads it (the fragments written so far).
  auto probe = [&] {
    testkit::RunResult r =
        testkit::Run({"ffprobe", "-v", "error", "-count_frames", "-show_entries",
                      "stream=codec_name,width,height,nb_read_frames", "-of", "csv=p=0", common::DevicePath(file)},
                     60s);
    return r.status == 0 ? r.out : std::string();
  };
  auto frames = [](const std::string& probed) { return probed.size() > 13 ? std::atoi(probed.substr(13).c_str()) : 0; };
  // However slowly the machine encodes: the recording goes on until 30 frames are in the file.
  std::string probed;
  EXPECT_TRUE(testkit::WaitFor([&] { return frames(probed = probe()) >= 30; }, 60s, 200ms)) << probed;
  ASSERT_FALSE(pl.StopRecord());
  EXPECT_EQ(pl.IsRecording().value_or(-1), 0);
  probed = probe();
  EXPECT_EQ(probed.substr(0, 13), "h264,640,360,") << probed;
  EXPECT_GE(frames(probed), 30) << probed;
}

TEST_F(Pipelines, AFormatChangeEndsTheRecordingAndChangesBothEncoders) {
  Manager({SensorChannel()});
  ax::Result<flow_ipc::Pipeline*> p = Build(0);
  ASSERT_TRUE(p.ok()) << p.error().str();
  flow_ipc::Pipeline& pl = **p;
  ASSERT_FALSE(pl.StartRecord());
  ASSERT_FALSE(pl.SetType("h265"));
  EXPECT_EQ(pl.IsRecording().value_or(-1), 0);
  EXPECT_EQ(pl.Config()->Get().Type, "h265");
  ASSERT_FALSE(pl.SetSize(320, 180));
  EXPECT_EQ(pl.VencNode()->Width(), 320);
  EXPECT_EQ(pl.DvrVencNode()->Height(), 180);
  EXPECT_EQ(pl.Config()->Get().Width, 320);

  // Unchanged values touch no device: no call that sets, starts, stops, makes or ends anything
  // (the pipeline's own tasks go on taking frames and packets meanwhile).
  AX_TEST_ClearCallLog();
  EXPECT_FALSE(pl.SetSize(320, 180));
  EXPECT_FALSE(pl.SetZoom(1));
  EXPECT_FALSE(pl.SetType("h265"));
  std::vector<std::string> changes;
  for (const std::string& call : AX_TEST_CallLog()) {
    for (const char* verb :
         {"Set", "Start", "Stop", "Create", "Destroy", "Enable", "Disable", "Reset", "Init", "Exit"}) {
      if (call.find(verb) != std::string::npos) {
        changes.push_back(call);
        break;
      }
    }
  }
  EXPECT_TRUE(changes.empty()) << testing::PrintToString(changes);

  // A refused change keeps the record as it was.
  ASSERT_EQ(AX_TEST_InjectFailure("AX_VENC_GetRcParam", 0x800A0003), 0);
  EXPECT_TRUE(pl.SetBitrate(2048));
  AX_TEST_ClearFailures();
  EXPECT_EQ(pl.Config()->Get().Bitrate, 1024);
  ASSERT_FALSE(pl.SetZoom(2));
  EXPECT_EQ(pl.Config()->Get().DigitalZoom, 2);
}

// A zoom of 1 or less turns the zoom filter off, as 1 does; only a zoom that is not a number is
// refused. Any rate-control text but "cbr" selects variable rate in both encoders. The record
// keeps what was asked.
TEST_F(Pipelines, ZoomsBelowOneAndEveryRateControlTextReachTheDevice) {
  Manager({SensorChannel()});
  ax::Result<flow_ipc::Pipeline*> p = Build(0);
  ASSERT_TRUE(p.ok()) << p.error().str();
  flow_ipc::Pipeline& pl = **p;
  auto zoomOn = [&] {
    AX_IVPS_PIPELINE_ATTR_T attr{};
    EXPECT_EQ(AX_IVPS_GetPipelineAttr(pl.SrcProcessorNode()->GetGrpId(), &attr), 0);
    return attr.tFilter[0][1].bEnable == AX_TRUE;  // filter 1: the zoom
  };
  const struct {
    double factor;
    bool refused;
    bool on;
  } zooms[] = {
      {2, false, true},       {0.5, false, false},     {3, false, true},       {-1, false, false}, {2, false, true},
      {1, false, false},      {1.5, false, true},      {0, false, false},      {2, false, true},   {NAN, true, true},
      {INFINITY, true, true}, {-INFINITY, true, true}, {1e-300, false, false},
  };
  for (const auto& z : zooms) {
    const double before = pl.Config()->Get().DigitalZoom;
    const ax::Error err = pl.SetZoom(z.factor);
    EXPECT_EQ(static_cast<bool>(err), z.refused) << z.factor << ": " << err.str();
    EXPECT_EQ(zoomOn(), z.on) << z.factor;
    if (z.refused) {
      EXPECT_NE(err.str().find("not a number"), std::string::npos) << err.str();
      EXPECT_EQ(pl.Config()->Get().DigitalZoom, before) << z.factor;
    } else {
      EXPECT_EQ(pl.Config()->Get().DigitalZoom, z.factor);
    }
  }

  auto rcModes = [&] {
    std::vector<int> modes;
    for (node::Venc* v : {pl.VencNode(), pl.DvrVencNode()}) {
      AX_VENC_RC_PARAM_T rc{};
      EXPECT_EQ(AX_VENC_GetRcParam(v->GetGrpId(), &rc), 0);
      modes.push_back(rc.enRcMode);
    }
    return modes;
  };
  const std::vector<int> cbr = {AX_VENC_RC_MODE_H264CBR, AX_VENC_RC_MODE_H264CBR};
  const std::vector<int> vbr = {AX_VENC_RC_MODE_H264VBR, AX_VENC_RC_MODE_H264VBR};
  ASSERT_EQ(rcModes(), cbr);
  const struct {
    const char* mode;
    std::vector<int> modes;
  } rcs[] = {{"vbr", vbr}, {"cbr", cbr}, {"bogus", vbr}, {"cbr", cbr}, {"CBR", vbr}, {"avbr", vbr}, {"", vbr}};
  for (const auto& r : rcs) {
    EXPECT_FALSE(pl.SetRc(r.mode)) << r.mode;
    EXPECT_EQ(rcModes(), r.modes) << r.mode;
    EXPECT_EQ(pl.Config()->Get().RcMode, r.mode);
  }
}

// A refused size leaves both encoders at the configured size and receiving, whichever refuses
// and at whichever step: the stream plays on and a recording goes on (in a new file only when the
// record encoder, asked after the recorder stopped, is the one that refused).
TEST_F(Pipelines, ARefusedSizeLeavesEveryEncoderAsItWasAndReceiving) {
  Manager({SensorChannel()});
  ax::Result<flow_ipc::Pipeline*> p = Build(0);
  ASSERT_TRUE(p.ok()) << p.error().str();
  flow_ipc::Pipeline& pl = **p;
  ASSERT_FALSE(pl.StartPublish("rtsp://127.0.0.1/live"));
  ASSERT_FALSE(pl.StartRecord());
  const std::string first = pl.RecordNode()->FilePath();

  // The stream encoder takes the attribute but does not start again: undone, receiving.
  ASSERT_EQ(AX_TEST_InjectFailure("AX_VENC_StartRecvFrame", 0x80070010), 0);
  EXPECT_EQ(pl.SetSize(320, 180).str(), "VENC 0x80070010");
  AX_TEST_ClearFailures();
  EXPECT_EQ(pl.VencNode()->Width(), 640);
  EXPECT_EQ(pl.DvrVencNode()->Width(), 640);
  EXPECT_EQ(pl.Config()->Get().Width, 640);
  EXPECT_EQ(pl.RecordNode()->FilePath(), first);  // the recorder was not touched
  EXPECT_GT(pl.IsRecording().value_or(0), 0);

  // The record encoder refuses (the stream encoder already has the size): the stream encoder is
  // set back and the recording starts again.
  ASSERT_FALSE(pl.VencNode()->Config("size", {320, 180}));
  ASSERT_EQ(AX_TEST_InjectFailure("AX_VENC_SetChnAttr", 0x8007000A), 0);
  EXPECT_EQ(pl.SetSize(320, 180).str(), "VENC 0x8007000A");
  AX_TEST_ClearFailures();
  EXPECT_EQ(pl.VencNode()->Width(), 640);
  EXPECT_EQ(pl.DvrVencNode()->Width(), 640);
  EXPECT_EQ(pl.Config()->Get().Width, 640);
  EXPECT_GT(pl.IsRecording().value_or(0), 0);

  // Both encoders deliver: the stream at its size, the recording in a file that grows.
  EXPECT_EQ(streamserver::testing::ProbeOverTcp(server_.Url("live"), 30s), "h264,640,360");
  const std::string second = common::DevicePath(pl.RecordNode()->FilePath());
  EXPECT_TRUE(testkit::WaitFor([&] { return fs::exists(second) && fs::file_size(second) > 10000; }, 30s));
  ASSERT_FALSE(pl.StopRecord());
  testkit::RunResult probe = testkit::Run(
      {"ffprobe", "-v", "error", "-show_entries", "stream=codec_name,width,height", "-of", "csv=p=0", second}, 60s);
  EXPECT_EQ(probe.out, "h264,640,360\n") << probe.err;
}

TEST_F(Pipelines, APhotoCarriesTheUavAndLensRecordsAndTwoInOneSecondAreBothKept) {
  Manager({SensorChannel()});
  ax::Result<flow_ipc::Pipeline*> p = Build(0);
  ASSERT_TRUE(p.ok()) << p.error().str();
  flow_ipc::Pipeline& pl = **p;
  ASSERT_FALSE(manager_->ParseUavInfo("113.1234567,22.7654321,120.5,35.0,-30.0,45.0,0.0,90.0,113.124,22.766,5.0"));
  ASSERT_FALSE(pl.ParseLensInfo("10.0,1.6,48.0"));
  EXPECT_EQ(pl.Config()->Get().OpticalZoom, 10);

  // As at start-up, once the first picture is there (slow under the sanitizers); then up to 20
  // grabs of 100 ms: a loaded machine can miss a few frames.
  manager_->AwaitFirstPictures(60s);
  // The photo indicator is on from the photo's start until 200 ms after it returns. With the
  // JPEG encoder held the photo cannot return, so the indicator is seen however late this
  // thread runs.
  std::unique_lock jpegHeld = manager_->JencNode().Lock();
  std::future<ax::Result<std::vector<uint8_t>>> photo =
      std::async(std::launch::async, [&] { return pl.Takephoto(20); });
  EXPECT_TRUE(testkit::WaitFor([&] { return pl.PicState(); }));
  jpegHeld.unlock();
  ax::Result<std::vector<uint8_t>> jpeg = photo.get();
  ASSERT_TRUE(jpeg.ok()) << jpeg.error().str();
  EXPECT_TRUE(testkit::WaitFor([&] { return !pl.PicState(); }));
  ax::Result<std::string> a = flow_ipc::SavePhoto(*jpeg);
  ax::Result<std::string> b = flow_ipc::SavePhoto(*jpeg);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(*a, *b);

  testkit::RunResult tags = testkit::Run({"exiftool", "-n", "-s3", "-GPSLatitude", "-GPSLongitude", "-FNumber",
                                          "-FocalLength", "-ImageWidth", "-ImageHeight", common::DevicePath(*a)},
                                         30s);
  ASSERT_EQ(tags.status, 0) << tags.err;
  std::istringstream lines(tags.out);
  double lat = 0, lon = 0, f = 0, focal = 0;
  int w = 0, h = 0;
  lines >> lat >> lon >> f >> focal >> w >> h;
  EXPECT_NEAR(lat, 22.7654321, 1e-4);
  EXPECT_NEAR(lon, 113.1234567, 1e-4);
  EXPECT_DOUBLE_EQ(f, 1.6);
  EXPECT_DOUBLE_EQ(focal, 48);
  EXPECT_EQ(w, 640);
  EXPECT_EQ(h, 360);
  // A reader that validates finds every tag it requires, and the camera that took the photo.
  testkit::RunResult valid =
      testkit::Run({"exiftool", "-validate", "-warning", "-a", "-s3", "-Make", "-Model", common::DevicePath(*a)}, 30s);
  EXPECT_EQ(valid.out, "OK\nAurvik\nCamera\n") << valid.err;
  // Nothing half-written is left behind.
  for (const auto& e : fs::directory_iterator(root_.path("/mnt/mmc/IMG"))) {
    EXPECT_EQ(e.path().extension(), ".jpg") << e.path();
  }
}

TEST_F(Pipelines, AFileChannelStreamsThroughFFmpeg) {
  // "./ffmpeg" of the working directory, a clip made by Debian's ffmpeg.
  fs::current_path(scratch_.path());
  fs::create_symlink("/usr/bin/ffmpeg", scratch_.path() / "ffmpeg");
  const std::string clip =
      testkit::Clip({.size = "320x240", .rate = 25, .seconds = 3, .preset = "", .gop = 0, .bframes = -1});
  ASSERT_FALSE(clip.empty());
  ax::Config c = SensorChannel();
  c.Src = "file://" + clip;
  c.Dvr = false;
  c.RtspPath = "file";
  c.Width = 320;
  c.Height = 240;
  Manager({c});
  ax::Result<flow_ipc::Pipeline*> p = Build(0);
  ASSERT_TRUE(p.ok()) << p.error().str();
  ASSERT_FALSE((*p)->StartPublish("rtsp://127.0.0.1/file"));
  EXPECT_EQ(streamserver::testing::ProbeOverTcp(server_.Url("file"), testkit::Scaled(20s)), "h264,320,240");
}

TEST_F(Pipelines, ADetectionChannelBuildsItsDetectorWhichTheOperationsSwitch) {
  const std::string model = scratch_.file("v8.onnx");
  ASSERT_EQ(testkit::MakeColourModel(model, "v8"), "");
  ax::Config c = SensorChannel();
  c.Rtsp = false;
  c.Dvr = false;
  c.Detect.Enable = true;
  c.Detect.Model = model;
  c.Detect.ModelType = "yolov8";
  c.Detect.Classes = testkit::kColourClasses;
  c.Detect.ProbThreshold = 0.25f;
  c.Detect.NmsThreshold = 0.45f;
  Manager({c});
  ax::Result<flow_ipc::Pipeline*> p = Build(0);
  ASSERT_TRUE(p.ok()) << p.error().str();
  node::Detecter* d = (*p)->DetecterNode();
  ASSERT_NE(d, nullptr);
  EXPECT_NE((*p)->DetectCopyManager(), nullptr);
  EXPECT_TRUE(d->Running());
  EXPECT_FALSE((*p)->StopDetect());
  EXPECT_FALSE(d->Running());
  EXPECT_FALSE((*p)->StartDetect());
  EXPECT_TRUE(d->Running());
}

TEST_F(Pipelines, TheDisplayFilterKeepsConfidentObjectsOfAShowableSize) {
  auto obj = [](double conf, double w, double h) {
    ax::DetectObject o;
    o.Confidence = conf;
    o.W = w;
    o.H = h;
    return o;
  };
  // On a 1920 x 1080 stage with ShowThreshold 0.5.
  struct Case {
    ax::DetectObject o;
    bool shown;
  };
  const Case cases[] = {
      {obj(0.5, 40, 40), true},    {obj(0.49, 100, 100), false}, {obj(0.9, 39.9, 100), false},
      {obj(0.9, 100, 39), false},  {obj(0.9, 960, 540), true},   {obj(0.9, 961, 100), false},
      {obj(0.9, 100, 541), false},
  };
  std::vector<ax::DetectObject> list;
  for (const Case& c : cases) list.push_back(c.o);
  ax::NodeFrame in = ax::MakeObjectsFrame(list, 0);
  in.Timestamp = 1234567;
  const ax::NodeFrame out = flow_ipc::DetectionDisplayFilter(in, 0.5, 1920, 1080);
  EXPECT_EQ(out.Type, ax::NodeFrameObjects);
  EXPECT_EQ(out.Timestamp, 1234567);
  EXPECT_EQ(out.RgnIndex, 0);
  const std::vector<ax::DetectObject>* shown = ax::ObjectsOf(out);
  ASSERT_NE(shown, nullptr);
  std::vector<ax::DetectObject> want;
  for (const Case& c : cases) {
    if (c.shown) want.push_back(c.o);
  }
  EXPECT_EQ(*shown, want);
  EXPECT_EQ(ax::ObjectsOf(in)->size(), list.size());  // the detector's list is left as it was
}

// One picture of the stream as 8-bit luma (width x height bytes), taken by ffmpeg over TCP; empty
// when no frame came.
std::string GrabLuma(const std::string& url, const std::string& png = "") {
  std::vector<std::string> argv = {"ffmpeg", "-loglevel", "error", "-rtsp_transport", "tcp", "-i", url};
  if (!png.empty()) argv.insert(argv.end(), {"-frames:v", "1", "-y", png});
  argv.insert(argv.end(), {"-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "gray", "-"});
  testkit::RunResult r = testkit::Run(argv, 20s);
  return r.status == 0 ? r.out : std::string();
}

// Pixels of the luma picture brighter than `level` inside the rectangle.
int Bright(const std::string& luma, int width, int x0, int y0, int w, int h, int level) {
  int n = 0;
  for (int y = y0; y < y0 + h; ++y) {
    for (int x = x0; x < x0 + w; ++x) {
      const size_t at = static_cast<size_t>(y) * width + x;
      n += at < luma.size() && static_cast<uint8_t>(luma[at]) > level;
    }
  }
  return n;
}

TEST_F(Pipelines, TheInformationOverlayShowsInTheStreamAndGoesWhenSwitchedOff) {
  // A flat grey clip: whatever is bright in the picture is the overlay's.
  const fs::path build = fs::current_path();
  fs::current_path(scratch_.path());
  fs::create_symlink("/usr/bin/ffmpeg", scratch_.path() / "ffmpeg");
  const std::string clip = testkit::Clip({.pattern = "color=c=0x606060",
                                          .size = "1280x720",
                                          .rate = 25,
                                          .seconds = 2,
                                          .preset = "",
                                          .gop = 0,
                                          .bframes = -1});
  ASSERT_FALSE(clip.empty());
  ax::Config c = SensorChannel();
  c.Src = "file://" + clip;
  c.Dvr = false;
  c.RtspPath = "osd";
  c.Width = 1280;
  c.Height = 720;
  c.Bitrate = 4096;
  Manager({c});
  ax::Result<flow_ipc::Pipeline*> p = Build(0);
  ASSERT_TRUE(p.ok()) << p.error().str();
  flow_ipc::Pipeline& pl = **p;
  ASSERT_NE(pl.InfoNode(), nullptr);
  ASSERT_FALSE(pl.StartPublish("rtsp://127.0.0.1/osd"));
  const std::string url = server_.Url("osd");

  // The information block at 1280 x 720 is 185 x 214 at (9, 9); the cursor 66 x 66 at (606, 326).
  constexpr int kW = 1280, kLevel = 180;
  auto info = [&](const std::string& luma) { return Bright(luma, kW, 9, 9, 185, 214, kLevel); };
  auto cursor = [&](const std::string& luma) { return Bright(luma, kW, 606, 326, 66, 66, kLevel); };
  auto elsewhere = [&](const std::string& luma) { return Bright(luma, kW, 300, 400, 600, 300, kLevel); };
  std::string luma;
  EXPECT_TRUE(testkit::WaitFor(
      [&] {
        luma = GrabLuma(url, (build / "osd_stream_on.png").string());
        return info(luma) > 200 && cursor(luma) > 10;
      },
      60s))
      << "bright: info " << info(luma) << ", cursor " << cursor(luma);
  EXPECT_EQ(elsewhere(luma), 0);

  ASSERT_FALSE(pl.SetInfoOsd(false));
  EXPECT_FALSE(pl.Config()->Get().InfoOsd);
  EXPECT_TRUE(testkit::WaitFor(
      [&] {
        luma = GrabLuma(url, (build / "osd_stream_off.png").string());
        return luma.size() == size_t{1280} * 720 && info(luma) == 0 && cursor(luma) == 0;
      },
      60s))
      << "bright: info " << info(luma) << ", cursor " << cursor(luma);

  ASSERT_FALSE(pl.SetInfoOsd(true));
  EXPECT_TRUE(testkit::WaitFor([&] { return info(luma = GrabLuma(url)) > 200; }, 60s)) << "bright: info " << info(luma);
}

// One picture of the stream as packed B,G,R bytes, taken by ffmpeg over TCP; empty when none came.
std::string GrabBgr(const std::string& url) {
  testkit::RunResult r = testkit::Run({"ffmpeg", "-loglevel", "error", "-rtsp_transport", "tcp", "-i", url, "-frames:v",
                                       "1", "-f", "rawvideo", "-pix_fmt", "bgr24", "-"},
                                      20s);
  return r.status == 0 ? r.out : std::string();
}

// Strongly red pixels of a B,G,R picture.
int Red(const std::string& bgr) {
  int n = 0;
  for (size_t i = 0; i + 2 < bgr.size(); i += 3) {
    const auto b = static_cast<uint8_t>(bgr[i]), g = static_cast<uint8_t>(bgr[i + 1]),
               r = static_cast<uint8_t>(bgr[i + 2]);
    n += r > 150 && g < 90 && b < 90;
  }
  return n;
}

TEST_F(Pipelines, DetectedObjectsAppearAsRedBoxesInTheStreamAndGoWhenDetectionStops) {
  // A grey clip with one blue patch of 60 x 60: the only red in the picture is the box overlay's.
  const std::string clip = testkit::Clip({.pattern = "color=c=0x606060",
                                          .size = "1280x720",
                                          .rate = 25,
                                          .seconds = 2,
                                          .filter = "drawbox=x=600:y=300:w=60:h=60:color=0x1E50DC:t=fill",
                                          .preset = "",
                                          .gop = 0,
                                          .bframes = -1});
  fs::create_symlink("/usr/bin/ffmpeg", scratch_.path() / "ffmpeg");
  ASSERT_FALSE(clip.empty());
  const fs::path build = fs::current_path();
  fs::current_path(scratch_.path());
  const std::string model = scratch_.file("v8.onnx");
  ASSERT_EQ(testkit::MakeColourModel(model, "v8"), "");
  ax::Config c = SensorChannel();
  c.Src = "file://" + clip;
  c.Dvr = false;
  c.InfoOsd = false;
  c.RtspPath = "boxes";
  c.Width = 1280;
  c.Height = 720;
  c.Bitrate = 4096;
  c.Detect.Enable = true;
  c.Detect.Model = model;
  c.Detect.ModelType = "yolov8";
  c.Detect.Classes = testkit::kColourClasses;
  c.Detect.ProbThreshold = 0.25f;
  c.Detect.NmsThreshold = 0.45f;
  c.Detect.ShowThreshold = 0.3;
  Manager({c});
  ax::Result<flow_ipc::Pipeline*> p = Build(0);
  fs::current_path(build);
  ASSERT_TRUE(p.ok()) << p.error().str();
  flow_ipc::Pipeline& pl = **p;
  ASSERT_NE(pl.BoxOsdNode(), nullptr);
  ASSERT_FALSE(pl.StartPublish("rtsp://127.0.0.1/boxes"));
  const std::string url = server_.Url("boxes");

  // A box of 60 x 60 drawn 2 pixels wide: some 400 red pixels around the patch.
  std::string bgr;
  EXPECT_TRUE(testkit::WaitFor([&] { return Red(bgr = GrabBgr(url)) > 200; }, 60s)) << "red pixels: " << Red(bgr);
  ASSERT_FALSE(pl.StopDetect());
  EXPECT_TRUE(
      testkit::WaitFor([&] { return (bgr = GrabBgr(url)).size() == size_t{1280} * 720 * 3 && Red(bgr) == 0; }, 60s))
      << "red pixels: " << Red(bgr);
  ASSERT_FALSE(pl.StartDetect());
  EXPECT_TRUE(testkit::WaitFor([&] { return Red(bgr = GrabBgr(url)) > 200; }, 60s)) << "red pixels: " << Red(bgr);
}

TEST_F(Pipelines, AUsbChannelStreamsTheInfraredCameraAtItsPictureSize) {
  usbcam::Bus bus;
  bus.Plug(1, 2);
  ax::Config c = SensorChannel();
  c.Src = "usb://tevra";
  c.Dvr = false;
  c.RtspPath = "ir";
  c.Framerate = 25;
  c.Width = 256;
  c.Height = 192;
  Manager({c});
  ax::Result<flow_ipc::Pipeline*> p = Build(0);
  ASSERT_TRUE(p.ok()) << p.error().str();
  EXPECT_EQ((*p)->SrcWidth(), 256);
  EXPECT_EQ((*p)->SrcHeight(), 192);
  ASSERT_FALSE((*p)->StartPublish("rtsp://127.0.0.1/ir"));
  EXPECT_EQ(streamserver::testing::ProbeOverTcp(server_.Url("ir"), testkit::Scaled(20s)), "h264,256,192");
  // The pumps end before the camera goes off the seam.
  flow::StopPumps();
  flow::JoinPumps();
  manager_.reset();
}

// A still picture of `pattern` as a looping clip beside it, made by Debian's ffmpeg; answers the
// picture's path.
std::string StillClip(const fs::path& dir, const std::string& name, const std::string& pattern,
                      const std::string& size) {
  const std::string png = (dir / (name + ".png")).string(), clip = (dir / (name + ".mp4")).string();
  const std::string picture = testkit::Picture(size, "png", 0, pattern);
  std::error_code ec;
  EXPECT_TRUE(!picture.empty() && fs::copy_file(picture, png, ec)) << ec.message();
  EXPECT_TRUE(testkit::MakeClip(
      {.rate = 25, .input = {"-loop", "1", "-i", png}, .seconds = 3, .preset = "", .gop = 0, .bframes = -1}, clip));
  return png;
}

// Composed by ffmpeg from the two stills: `filter` over inputs [0] (primary) and [1] (sub).
cv::Mat Reference(const fs::path& dir, const std::string& a, const std::string& b, const std::string& filter,
                  const std::string& name) {
  const std::string out = (dir / (name + ".png")).string();
  testkit::RunResult r = testkit::Run(
      {"ffmpeg", "-loglevel", "error", "-y", "-i", a, "-i", b, "-filter_complex", filter, "-frames:v", "1", out}, 60s);
  EXPECT_EQ(r.status, 0) << r.err;
  return cv::imread(out, cv::IMREAD_COLOR);
}

// One picture of the stream, decoded by ffmpeg.
cv::Mat Grab(const std::string& url, const fs::path& dir) {
  const std::string out = (dir / "grab.png").string();
  testkit::RunResult r = testkit::Run(
      {"ffmpeg", "-loglevel", "error", "-y", "-rtsp_transport", "tcp", "-i", url, "-frames:v", "1", out}, 30s);
  if (r.status != 0) return {};
  return cv::imread(out, cv::IMREAD_COLOR);
}

// Two file channels composed by a "pip" channel that streams: the sub picture lands where and as
// large as the mode says, against ffmpeg's scale and overlay of the same pictures, measured
// over the sub rectangle and over the rest; modes change through the pipeline.
TEST_F(Pipelines, APipChannelStreamsItsTwoChannelsComposedInEachMode) {
  fs::current_path(scratch_.path());
  fs::create_symlink("/usr/bin/ffmpeg", scratch_.path() / "ffmpeg");
  const fs::path dir = scratch_.path();
  const std::string a = StillClip(dir, "primary", "testsrc2", "1280x720");
  const std::string b = StillClip(dir, "sub", "testsrc", "320x256");
  ASSERT_FALSE(HasFailure());
  auto file = [](const std::string& png, int w, int h) {
    ax::Config c;
    c.Src = "file://" + png.substr(0, png.size() - 4) + ".mp4";
    c.Width = w;
    c.Height = h;
    c.Framerate = 25;
    return c;
  };
  ax::Config pip = SensorChannel();
  pip.Src = "pip://?chn0=0&chn1=1";
  pip.Dvr = false;
  pip.InfoOsd = false;
  pip.RtspPath = "pip";
  pip.Bitrate = 8192;
  pip.Width = 1280;
  pip.Height = 720;
  Manager({file(a, 1280, 720), file(b, 320, 256), pip});
  for (int chn : {0, 1, 2}) {
    ax::Result<flow_ipc::Pipeline*> built = Build(chn);
    ASSERT_TRUE(built.ok()) << chn << ": " << built.error().str();
  }
  flow_ipc::Pipeline& pl = *manager_->Get(2);
  ASSERT_NE(pl.PipNode(), nullptr);
  EXPECT_EQ(pl.SrcWidth(), 1280);
  ASSERT_FALSE(pl.StartPublish("rtsp://127.0.0.1/pip"));

  // Mode 0 puts the sub input at 448 x 358 in (832, 0); mode 2 the primary input at 448 x 252.
  const std::string fit = "scale=1280:720:force_original_aspect_ratio=decrease,pad=1280:720:(ow-iw)/2:(oh-ih)/2:black";
  const cv::Mat primaryShown = Reference(dir, a, b, "[0:v]null", "ref1");
  const cv::Mat subShown = Reference(dir, a, b, "[1:v]" + fit, "ref3");
  const cv::Mat mode0 = Reference(dir, a, b, "[1:v]scale=448:358[s];[0:v][s]overlay=832:0", "ref0");
  const cv::Mat mode2 = Reference(dir, a, b, "[1:v]" + fit + "[bg];[0:v]scale=448:252[s];[bg][s]overlay=832:0", "ref2");
  struct Case {
    int mode;
    const cv::Mat* want;
    cv::Rect rect;
  };
  const Case cases[] = {
      {0, &mode0, {832, 0, 448, 358}},    {1, &primaryShown, {832, 0, 448, 358}}, {2, &mode2, {832, 0, 448, 252}},
      {3, &subShown, {832, 0, 448, 252}}, {5, &mode2, {832, 0, 448, 252}},  // after 3: the sub input stays the
                                                                            // background, the sub picture shows
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(pl.SetPipMode(c.mode)) << c.mode;
    EXPECT_EQ(pl.Config()->Get().PipMode, c.mode);
    double inside = 0, outside = 0;
    const bool matched = testkit::WaitFor(
        [&] {
          const cv::Mat got = Grab(server_.Url("pip"), dir);
          if (got.size() != c.want->size()) return false;
          inside = visiond::testing::RegionPsnr(got, *c.want, c.rect, true);
          outside = visiond::testing::RegionPsnr(got, *c.want, c.rect, false);
          return inside > 25 && outside > 25;
        },
        60s);
    EXPECT_TRUE(matched) << "mode " << c.mode << ": " << inside << " dB in the sub rectangle, " << outside
                         << " dB around it";
  }
}

// The HDMI branch shows the channel's picture at the configured size on the video output.
TEST_F(Pipelines, AnHdmiChannelShowsItsPictureAtTheConfiguredSize) {
  visiond::testing::DumpDir();  // before the SDK composes its first picture
  ax::Config c = SensorChannel();
  c.Src = "vin://imx415?width=1280&height=720";
  c.Rtsp = false;
  c.Dvr = false;
  c.Hdmi = true;
  c.Width = 640;
  c.Height = 360;
  Manager({c});
  ax::Result<flow_ipc::Pipeline*> built = Build(0);
  ASSERT_TRUE(built.ok()) << built.error().str();
  node::Node* hdmi = manager_->Get(0)->HdmiNode();
  ASSERT_NE(hdmi, nullptr);
  // The output is black until the sensor's first picture has come through.
  cv::Mat shown;
  const bool scene = testkit::WaitFor(
      [&] {
        shown = visiond::testing::NextDump(hdmi->GetGrpId());
        if (shown.empty()) return false;
        cv::Scalar mean, dev;
        cv::meanStdDev(shown, mean, dev);
        return dev[0] + dev[1] + dev[2] > 10;
      },
      30s);
  visiond::testing::ClearDumps();
  EXPECT_TRUE(scene) << "the sensor's scene, not a blank output";
  EXPECT_EQ(shown.cols, 640);
  EXPECT_EQ(shown.rows, 360);
}

}  // namespace
