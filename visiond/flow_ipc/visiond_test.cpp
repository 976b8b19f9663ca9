// The visiond program as a user starts it: exit statuses of the command line, the start-up
// failures, the built-in channels, and the streams of a PC configuration checked with ffprobe.
// Every run that binds ports runs in a network namespace of its own (unshare -rn), loopback only.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/usbcam/camera.h"
#include "testing/clips.h"
#include "testing/run.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"
#include "visiond/ax/joint/testing/colour_model.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kServerJson = R"({"listen": "127.0.0.1", "rtsp": {"enabled": true, "port": 18554}})";

class Visiond : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_.path() / "root");
    fs::create_symlink("/usr/bin/ffmpeg", dir_.path() / "ffmpeg");
  }
  void Write(const std::string& name, const std::string& text) { std::ofstream(dir_.path() / name) << text; }

  // Runs `script` with sh in the scratch folder, inside a new network namespace with loopback up;
  // $VISIOND is the program, PAYLOAD_ROOT the scratch tree. The script has two helpers, as
  // visiond's ports are seen from inside the namespace only:
  //   waitfor SECONDS COMMAND...  runs COMMAND every 0.2 s until it succeeds, at most SECONDS
  //   probe NAME                  asks ffprobe once for rtsp://127.0.0.1:18554/NAME, its answer in $r
  // The script's waits and its time limit are stretched by the run's time scale (emulation).
  testkit::RunResult InNamespace(const std::string& script, std::chrono::milliseconds timeout = 120s) {
    const std::string helpers =
        "waitfor() { end=$(($(date +%s) + $1 * " + std::to_string(testkit::TimeScale()) +
        ")); shift; until \"$@\"; do [ $(date +%s) -lt $end ] || return 1; "
        "sleep 0.2; done; }; "
        "probe() { r=$(ffprobe -v error -rtsp_transport tcp -show_entries stream=codec_name,width,height -of csv=p=0 "
        "rtsp://127.0.0.1:18554/$1 2>&1); }; ";
    const std::string prelude = helpers + "cd '" + dir_.path().string() +
                                "' && ip link set lo up && export PAYLOAD_ROOT='" + (dir_.path() / "root").string() +
                                "' VISIOND='" VISIOND_PROGRAM "' && ";
    return testkit::Run({"unshare", "-rn", "sh", "-c", prelude + script}, testkit::Scaled(timeout));
  }

  testkit::TempDir dir_;
};

TEST_F(Visiond, ABadOptionEndsWithStatus2AndHelpWithStatus0) {
  testkit::RunResult bad = InNamespace("exec \"$VISIOND\" -x");
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.err.find("flag provided but not defined: -x"), std::string::npos) << bad.err;
  EXPECT_NE(bad.err.find("config file"), std::string::npos) << bad.err;
  testkit::RunResult help = InNamespace("exec \"$VISIOND\" -h");
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.err.find("-c string"), std::string::npos) << help.err;
  // The SD-card folders were made under PAYLOAD_ROOT before the options were read.
  EXPECT_TRUE(fs::is_directory(dir_.path() / "root/mnt/mmc/VID"));
  EXPECT_TRUE(fs::is_directory(dir_.path() / "root/mnt/mmc/IMG"));
}

TEST_F(Visiond, WithoutTheStreamingServersFileItEndsWithStatus1BeforeBuildingAnything) {
  testkit::RunResult run = InNamespace("exec \"$VISIOND\"");
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_EQ(run.out, "");  // the configuration list is printed only once the SDK is up
  EXPECT_EQ(run.err.find("pipeline built"), std::string::npos) << run.err;
}

TEST_F(Visiond, WithoutAConfigurationFileItPrintsAndBuildsTheBuiltInChannelsAsFarAsTheirSourcesExist) {
  Write("streamserver.json", kServerJson);
  // The API takes port 80 inside the namespace and serves on: the run waits (at most 120 s) until
  // the last channel is built or visiond has ended, then ends it.
  testkit::RunResult run = InNamespace(
      "true; \"$VISIOND\" >out.txt 2>err.txt & pid=$!; "
      "built_or_ended() { grep -q 'channel 3: ' err.txt || ! kill -0 $pid 2>/dev/null; }; waitfor 120 built_or_ended; "
      "kill $pid 2>/dev/null; wait $pid; s=$?; cat out.txt; cat err.txt >&2; exit $s",
      180s);
  EXPECT_NE(run.status, 0);
  for (const char* src : {"vin://imx415", "usb://tevra", "pip://?chn0=0&chn1=1", "copy://?chn=2"}) {
    EXPECT_NE(run.out.find(src), std::string::npos) << src << "\n" << run.out;
  }
  EXPECT_NE(run.err.find("channel 0: pipeline built (vin)"), std::string::npos) << run.err;
  // No infrared camera is plugged in: its channel builds all the same and waits for one.
  EXPECT_NE(run.err.find("channel 1: pipeline built (usb)"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("channel 2: pipeline built (pip)"), std::string::npos) << run.err;
}

TEST_F(Visiond, WithTheApiPortTakenEveryPipelineIsBuiltThenItEndsNonZero) {
  Write("streamserver.json", kServerJson);
  Write("config.json", R"([{"Src": "dummy://"},
    {"Src": "vin://imx415?width=640&height=360", "Rtsp": true, "RtspPath": "a", "Type": "h264", "Bitrate": 1024,
     "Framerate": 30, "Width": 640, "Height": 360}])");
  // The streaming server holds the port first.
  testkit::RunResult run = InNamespace("VISIOND_API_ADDR=127.0.0.1:18554 exec \"$VISIOND\"");
  EXPECT_NE(run.status, 0);
  EXPECT_EQ(run.status, 1);
  const size_t built = run.err.find("channel 1: pipeline built");
  const size_t failed = run.err.find("listen tcp 127.0.0.1:18554");
  ASSERT_NE(built, std::string::npos) << run.err;
  ASSERT_NE(failed, std::string::npos) << run.err;
  EXPECT_LT(built, failed);
}

TEST_F(Visiond, EachChannelOfAPcConfigurationStreamsH264AtItsSize) {
  Write("streamserver.json", kServerJson);
  const std::string clip = testkit::Clip({.size = "1280x720", .seconds = 3, .preset = "", .gop = 0, .bframes = -1});
  ASSERT_FALSE(clip.empty());
  Write("config.json", R"([
    {"Src": "vin://imx415?width=1920&height=1080", "Rtsp": true, "RtspPath": "live0", "Dvr": true, "Type": "h264",
     "Bitrate": 4096, "RcMode": "cbr", "Framerate": 30, "Width": 1920, "Height": 1080, "InfoOsd": true,
     "DigitalZoom": 1},
    {"Src": "file://)" + clip +
                           R"(", "Rtsp": true, "RtspPath": "live1",
     "Type": "h264", "Bitrate": 2048, "RcMode": "cbr", "Framerate": 30, "Width": 1280, "Height": 720,
     "DigitalZoom": 1}])");
  // ffprobe is asked until each stream answers (at most 60 s each).
  testkit::RunResult run = InNamespace(
      "VISIOND_API_ADDR=127.0.0.1:18080 \"$VISIOND\" >out.txt 2>err.txt & pid=$!; "
      "for s in live0 live1; do waitfor 60 probe $s; echo \"$s=$r\"; done; kill $pid; wait $pid; true",
      180s);
  EXPECT_NE(run.out.find("live0=h264,1920,1080"), std::string::npos) << run.out << run.err;
  EXPECT_NE(run.out.find("live1=h264,1280,720"), std::string::npos) << run.out << run.err;
}

// A usb channel whose picture does not fit in the camera's raw frame fails alone: its error is
// logged and the sensor channel streams.
TEST_F(Visiond, AUsbChannelOfAnUnfittingSizeFailsAloneAndTheOtherChannelStreams) {
  Write("streamserver.json", kServerJson);
  Write("config.json", R"([{"Src": "usb://tevra?height=194", "Rtsp": true, "RtspPath": "ir", "Type": "h264",
     "Bitrate": 512, "RcMode": "cbr", "Framerate": 25, "Width": 256, "Height": 194},
    {"Src": "vin://imx415?width=640&height=360", "Rtsp": true, "RtspPath": "live1", "Type": "h264",
     "Bitrate": 1024, "RcMode": "cbr", "Framerate": 30, "Width": 640, "Height": 360}])");
  testkit::RunResult run = InNamespace(
      "true; VISIOND_API_ADDR=127.0.0.1:18080 \"$VISIOND\" >out.txt 2>err.txt & pid=$!; "
      "waitfor 60 probe live1; echo \"live1=$r\"; kill -0 $pid && echo running; "
      "echo \"ir=$(curl -s 'http://127.0.0.1:18080/set_size?chn=0&width=320&height=180')\"; "
      "kill $pid; wait $pid; cat err.txt >&2; true",
      180s);
  EXPECT_NE(run.out.find("live1=h264,640,360"), std::string::npos) << run.out << run.err;
  EXPECT_NE(run.out.find("running"), std::string::npos) << run.out << run.err;
  EXPECT_NE(run.out.find("ir=vencNode == nil"), std::string::npos) << run.out;
  EXPECT_NE(run.err.find("channel 0: KORVEL: a 256x194 picture does not fit in a 512x193 raw frame of 197632 "
                         "bytes; the channel runs without nodes"),
            std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("channel 1: pipeline built (vin)"), std::string::npos) << run.err;
}

// A sensor channel with detection on: the detector's statistics line counts the frames it ran the
// model on, every second.
TEST_F(Visiond, ADetectionChannelLogsTheDetectorsFrameRate) {
  Write("streamserver.json", kServerJson);
  ASSERT_EQ(testkit::MakeColourModel((dir_.path() / "v8.onnx").string(), "v8"), "");
  Write("config.json", R"([{"Src": "vin://imx415?width=1280&height=720", "Rtsp": true, "RtspPath": "live0",
    "Type": "h264", "Bitrate": 2048, "RcMode": "cbr", "Framerate": 30, "Width": 1280, "Height": 720,
    "DigitalZoom": 1, "Detect": {"Enable": true, "Model": ")" +
                           (dir_.path() / "v8.onnx").string() + R"(", "ModelType": "yolov8", "Classes": ["red",
    "blue", "yellow", "white", "orange", "teal"], "ProbThreshold": 0.25, "NmsThreshold": 0.45,
    "ShowThreshold": 0.3}}])");
  // Waits (at most 60 s) for a statistics line with a non-zero count; "true;" ends the prelude so
  // that only visiond runs in the background.
  testkit::RunResult run = InNamespace(
      "true; VISIOND_API_ADDR=127.0.0.1:18080 \"$VISIOND\" >out.txt 2>err.txt & pid=$!; "
      "waitfor 60 grep -Eq 'Detecter [1-9][0-9]*$' err.txt; kill $pid; wait $pid; cat err.txt",
      120s);
  EXPECT_NE(run.out.find("channel 0: pipeline built (vin)"), std::string::npos) << run.out;
  const std::regex line(R"(detecter\.cpp:\d+: Detecter [1-9]\d*\n)");
  EXPECT_TRUE(std::regex_search(run.out, line)) << run.out;
}

// A detection channel whose model is missing or takes another input size fails its build.
TEST_F(Visiond, ADetectionChannelWithAMissingOrUnfittingModelFailsItsBuild) {
  Write("streamserver.json", kServerJson);
  ASSERT_EQ(testkit::MakeColourModel((dir_.path() / "small.onnx").string(), "v8", 320, 320), "");
  struct Case {
    std::string model, error;
  };
  const Case cases[] = {
      {(dir_.path() / "none.onnx").string(), "channel 0: open "},
      {(dir_.path() / "small.onnx").string(), "channel 0: detection: the model takes 320x320 pictures"},
  };
  for (const Case& c : cases) {
    Write("config.json", R"([{"Src": "vin://imx415?width=640&height=360", "Detect": {"Enable": true, "Model": ")" +
                             c.model + R"(", "ModelType": "yolov8", "Classes": ["red", "blue", "yellow", "white",
      "orange", "teal"], "ProbThreshold": 0.25, "NmsThreshold": 0.45}}])");
    testkit::RunResult run = InNamespace("VISIOND_API_ADDR=127.0.0.1:18080 exec \"$VISIOND\"");
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.err.find(c.error), std::string::npos) << run.err;
  }
}

// The software camera stands behind visiond's usbfs seam: a test plugs it in by writing its
// device file under the usbfs root and unplugs it by removing the file.
TEST_F(Visiond, AUsbChannelStreamsTheCameraFirstInPathOrderAndRecoversFromAReplug) {
  Write("streamserver.json", kServerJson);
  Write("config.json", R"([{"Src": "usb://tevra", "Rtsp": true, "RtspPath": "ir", "Type": "h264", "Bitrate": 512,
     "RcMode": "cbr", "Framerate": 25, "Width": 256, "Height": 192}])");
  const std::vector<uint8_t> camera = usbcam::DeviceFileBytes({});
  std::ofstream(dir_.path() / "camera.bin", std::ios::binary)
      .write(reinterpret_cast<const char*>(camera.data()), static_cast<std::streamsize>(camera.size()));
  const fs::path bus = dir_.path() / "root/dev/bus/usb/001";
  fs::create_directories(bus);
  fs::copy_file(dir_.path() / "camera.bin", bus / "003");
  fs::copy_file(dir_.path() / "camera.bin", bus / "002");
  // probe_ir NAME: ffprobe asked until the stream answers (at most 60 s), its answer echoed.
  // logged TEXT N: whether visiond's log holds TEXT N times. The camera stays away a while, so the
  // search goes round.
  testkit::RunResult run = InNamespace(
      "probe_ir() { waitfor 60 probe ir; echo \"$1=$r\"; }; logged() { [ $(grep -c \"$1\" err.txt) -ge $2 ]; }; "
      "VISIOND_API_ADDR=127.0.0.1:18080 \"$VISIOND\" >out.txt 2>err.txt & pid=$!; "
      "probe_ir first; rm root/dev/bus/usb/001/003 root/dev/bus/usb/001/002; "
      "waitfor 60 logged 'camera not found' 1; sleep 1.5; cp camera.bin root/dev/bus/usb/001/002; "
      "waitfor 60 logged 'camera found at' 2; probe_ir again; kill $pid; wait $pid; cat err.txt >&2; true",
      240s);
  EXPECT_NE(run.out.find("first=h264,256,192"), std::string::npos) << run.out << run.err;
  EXPECT_NE(run.out.find("again=h264,256,192"), std::string::npos) << run.out << run.err;
  std::istringstream log(run.err);
  std::vector<std::string> lines;
  for (std::string line; std::getline(log, line);) {
    if (line.find("[KORVEL]") != std::string::npos) lines.push_back(line);
  }
  // Found, lost, not found while away (logged once), found again: four lines, however long the
  // search went round.
  ASSERT_EQ(lines.size(), 4u) << run.err;
  const std::string second = (bus / "002").string();
  EXPECT_NE(lines[0].find("camera found at " + second), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("raw frame read failed: ENODEV (count -1)"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find("camera not found: no device"), std::string::npos) << lines[2];
  EXPECT_NE(lines[3].find("camera found at " + second), std::string::npos) << lines[3];
}

}  // namespace
