// The live setters against a running visiond, as a client drives them: a bad value answers 400
// with its reason and leaves the channel's size, codec, rates, live stream (read by ffprobe) and
// running recording as they were; a good value takes effect. visiond runs in a user, network and
// mount namespace of its own (unshare -rnm), loopback only, with a small tmpfs as its SD card;
// curl, ffprobe and the file checks enter it with nsenter.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "testing/run.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"
#include "visiond/testing/running_visiond.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using visiond::testing::kBase;
using visiond::testing::ReadFile;

constexpr const char* kLive = "rtsp://127.0.0.1:18554/live";
constexpr const char* kConfig = R"([
  {"Src": "vin://imx415?width=640&height=360", "Rtsp": true, "RtspPath": "live", "Dvr": true, "Type": "h264",
   "Bitrate": 1024, "RcMode": "cbr", "Framerate": 30, "Width": 640, "Height": 360, "DigitalZoom": 1}])";

struct Reply {
  int status = -1;
  std::string body;
};

class Setters : public visiond::testing::NamespacedVisiond {
 protected:
  void SetUp() override {
    StartVisiond(kConfig, 64, [&] { return Get("/is_recording").status == 200; });
  }

  Reply Get(const std::string& path) {
    const std::string body = dir_.file("body.bin");
    fs::remove(body);
    testkit::RunResult r = testkit::Run(
        Inside({"curl", "-s", "--max-time", "30", "-o", body, "-w", "%{http_code}", std::string(kBase) + path}), 60s);
    return {std::atoi(r.out.c_str()), ReadFile(body)};
  }

  // codec,width,height of the live stream as ffprobe reads it; empty when it reads nothing.
  std::string Probe() {
    testkit::RunResult r = testkit::Run(Inside({"ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-show_entries",
                                                "stream=codec_name,width,height", "-of", "csv=p=0", kLive}),
                                        testkit::Scaled(30s));
    while (!r.out.empty() && (r.out.back() == '\n' || r.out.back() == '\r')) r.out.pop_back();
    return r.status == 0 ? r.out : "";
  }
  // Waits (tens of seconds: the machine is busy) until ffprobe reads `want`. A client joins at the
  // next key frame, which a slow encoder (H.265 under emulation) may bring only after the
  // server's wait for it: ffprobe tries again then.
  bool StreamIs(const std::string& want, std::string* last) {
    return testkit::WaitFor([&] { return (*last = Probe()) == want; }, testkit::Scaled(60s), 200ms);
  }

  nlohmann::json Record() {
    const Reply r = Get("/get_config?chn=0");
    return nlohmann::json::parse(r.body, nullptr, false);
  }
  int Recording() { return std::atoi(Get("/is_recording").body.c_str()); }
  // The recordings on the card, as paths inside the namespace.
  std::vector<std::string> Videos() const {
    const std::string folder = (dir_.path() / "root/mnt/mmc/VID").string();
    testkit::RunResult r = testkit::Run(Inside({"ls", folder}), 30s);
    std::vector<std::string> out;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) out.push_back(folder + "/" + line);
    }
    return out;
  }
  long long FileSize(const std::string& path) const {
    testkit::RunResult r = testkit::Run(Inside({"stat", "-c", "%s", path}), 30s);
    return r.status == 0 ? std::atoll(r.out.c_str()) : -1;
  }
};

// The API comes up once the sensor channel has its first picture: one grab is enough.
TEST_F(Setters, TheFirstPhotoAfterStartUpNeedsOneGrab) {
  const Reply r = Get("/takephoto?try=1");
  EXPECT_EQ(r.status, 200) << r.body << Log();
  EXPECT_EQ(r.body.substr(0, 2), "\xFF\xD8") << "not a JPEG";
}

TEST_F(Setters, ABadValueChangesNothingAndAGoodOneTakesEffect) {
  std::string seen;
  ASSERT_TRUE(StreamIs("h264,640,360", &seen)) << seen << Log();
  ASSERT_EQ(Get("/start_record").status, 200) << Log();
  ASSERT_TRUE(testkit::WaitFor([&] { return Recording() >= 2; }, 30s)) << Log();
  ASSERT_EQ(Videos().size(), 1u);
  const std::string video = Videos()[0];
  const nlohmann::json before = Record();

  struct Bad {
    const char* path;
    const char* reason;  // the start of the reply's body
  };
  const Bad bad[] = {
      {"/set_size?width=0&height=0", "VENC 0x"},        // refused by the encoders
      {"/set_size?width=4096&height=2160", "VENC 0x"},  // beyond the largest size
      {"/set_size?width=641&height=361", "VENC 0x"},    // odd
      {"/set_type?type=mjpeg", "type \"mjpeg\": h264 or h265 only"},
      {"/set_type?type=bogus", "type \"bogus\": h264 or h265 only"},
      {"/set_bitrate?bitrate=-5", "bitrate -5: must be above 0"},
      {"/set_bitrate?bitrate=0", "bitrate 0: must be above 0"},
      {"/set_fps?fps=0", "fps 0: must be above 0"},
  };
  for (const Bad& b : bad) {
    const int recordedBefore = Recording();
    const long long bytesBefore = FileSize(video);
    const Reply r = Get(b.path);
    EXPECT_EQ(r.status, 400) << b.path;
    EXPECT_EQ(r.body.rfind(b.reason, 0), 0u) << b.path << ": " << r.body;
    EXPECT_EQ(Record(), before) << b.path;
    // Both encoders go on: the stream plays at its size, the same recording grows.
    EXPECT_TRUE(StreamIs("h264,640,360", &seen)) << b.path << ": " << seen;
    EXPECT_GE(Recording(), recordedBefore) << b.path;
    EXPECT_TRUE(testkit::WaitFor([&] { return FileSize(video) > bytesBefore; }, 30s, 100ms)) << b.path;
    EXPECT_EQ(Videos().size(), 1u) << b.path;
  }
  // The configured size again: nothing to do, and the stream is still there.
  EXPECT_EQ(Get("/set_size?width=640&height=360").status, 200);
  EXPECT_TRUE(StreamIs("h264,640,360", &seen)) << seen;
  EXPECT_GT(Recording(), 0);

  // Rates, rate control and zoom change without ending the recording or the stream. Any rate
  // control but "cbr" is variable rate; a zoom of 1 or less shows the whole picture, as 1 does;
  // a zoom that does not read as a finite number is the default, 1.
  struct Good {
    const char* path;
    const char* field;
    nlohmann::json value;
  };
  const Good good[] = {
      {"/set_bitrate?bitrate=2048", "Bitrate", 2048},
      {"/set_fps?fps=25", "Framerate", 25},
      {"/set_rc?rc=vbr", "RcMode", "vbr"},
      {"/set_rc?rc=cbr", "RcMode", "cbr"},
      {"/set_rc?rc=bogus", "RcMode", "bogus"},
      {"/set_zoom?zoom=2", "DigitalZoom", 2.0},
      {"/set_zoom?zoom=0.5", "DigitalZoom", 0.5},
      {"/set_zoom?zoom=3", "DigitalZoom", 3.0},
      {"/set_zoom?zoom=-1", "DigitalZoom", -1.0},
      {"/set_zoom?zoom=0", "DigitalZoom", 0.0},
      {"/set_zoom?zoom=nan", "DigitalZoom", 1.0},
      {"/set_zoom?zoom=2", "DigitalZoom", 2.0},
      {"/set_zoom?zoom=1e999", "DigitalZoom", 1.0},
  };
  for (const Good& g : good) {
    const Reply r = Get(g.path);
    EXPECT_EQ(r.status, 200) << g.path << ": " << r.body;
    EXPECT_EQ(r.body, "") << g.path;
    EXPECT_EQ(Record()[g.field], g.value) << g.path;
    EXPECT_TRUE(StreamIs("h264,640,360", &seen)) << g.path << ": " << seen;
    EXPECT_GT(Recording(), 0) << g.path;
  }
  // The recording holds the configured size only.
  ASSERT_EQ(Get("/stop_record").status, 200);
  testkit::RunResult file = testkit::Run(
      Inside({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name,width,height", "-of", "csv=p=0", video}),
      60s);
  EXPECT_EQ(file.out, "h264,640,360\n") << file.err;

  // A format change takes effect in the stream (the publisher starts again).
  EXPECT_EQ(Get("/set_size?width=320&height=180").status, 200);
  EXPECT_TRUE(StreamIs("h264,320,180", &seen)) << seen;
  EXPECT_EQ(Get("/set_type?type=h265").status, 200);
  EXPECT_TRUE(StreamIs("hevc,320,180", &seen)) << seen;
  const nlohmann::json after = Record();
  EXPECT_EQ(after["Width"], 320);
  EXPECT_EQ(after["Type"], "h265");
}

}  // namespace
