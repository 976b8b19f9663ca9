// The camera control API as mountd and a browser use it: curl against a running visiond with a
// test configuration (a sensor channel with stream and record branches, two channels without
// nodes, a copy of the first). visiond runs in a user, network and mount namespace of its own
// (unshare -rnm): loopback only, with a small tmpfs as its SD card; the clients enter the same
// namespaces with nsenter.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/flood.h"
#include "testing/proc_counts.h"
#include "testing/run.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"
#include "visiond/testing/running_visiond.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using visiond::testing::kBase;
using visiond::testing::ReadFile;

constexpr const char* kConfig = R"([
  {"Src": "vin://imx415?width=640&height=360", "Rtsp": true, "RtspPath": "live", "Dvr": true, "Type": "h264",
   "Bitrate": 1024, "RcMode": "cbr", "Framerate": 30, "Width": 640, "Height": 360, "InfoOsd": true,
   "DigitalZoom": 1},
  {"Src": "dummy://"},
  {"Src": "copy://?chn=0", "Type": "h264", "Bitrate": 512, "Framerate": 30, "Width": 320, "Height": 180},
  {"Src": "dummy://"}])";

struct Reply {
  int status = -1;
  std::string contentType;
  std::string body;
  std::string headers;
  std::string err;
};

class Api : public visiond::testing::NamespacedVisiond {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    fs::create_directories(dir_.path() / "www/sub");
    std::ofstream(dir_.path() / "www/a.txt") << "hello world\n";
    std::ofstream(dir_.path() / "www/sub/x&<y> \"z\".txt") << "odd name\n";
    fs::create_symlink("/etc/passwd", dir_.path() / "www/out");
    fs::create_symlink("/etc", dir_.path() / "www/etc");
    StartVisiond(kConfig, 24, [&] { return Get("/is_recording?chn=3").status == 400; });
  }

  testkit::RunResult Sh(const std::string& script, std::chrono::milliseconds timeout = 60s) const {
    return testkit::Run(Inside({"sh", "-c", "cd '" + dir_.path().string() + "' && " + script}), timeout);
  }

  // curl with `extra` options on `path`; the body, headers and status come back.
  Reply Curl(const std::string& path, std::vector<std::string> extra = {}) {
    const std::string body = dir_.file("body.bin");
    const std::string head = dir_.file("head.txt");
    const std::string maxTime = std::to_string(testkit::Scaled(30s).count());
    std::vector<std::string> argv = {
        "curl", "-s", "-S", "--max-time", maxTime, "-o", body, "-D", head, "-w", "%{http_code}\n%{content_type}"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(std::string(kBase) + path);
    fs::remove(body);
    testkit::RunResult r = testkit::Run(Inside(argv), testkit::Scaled(60s));
    Reply out;
    const size_t nl = r.out.find('\n');
    out.status = std::atoi(r.out.substr(0, nl).c_str());
    if (nl != std::string::npos) out.contentType = r.out.substr(nl + 1);
    out.body = ReadFile(body);
    out.headers = ReadFile(head);
    out.err = r.err;
    return out;
  }
  Reply Get(const std::string& path) { return Curl(path); }
  // From another host of the LAN (an address of the loopback range other than mountd's).
  Reply GetFrom(const std::string& source, const std::string& path) { return Curl(path, {"--interface", source}); }
  Reply Post(const std::string& path, const std::string& body) {
    std::ofstream(dir_.path() / "post.bin", std::ios::binary) << body;
    return Curl(path, {"--data-binary", "@" + dir_.file("post.bin")});
  }

  nlohmann::json Record(int chn) {
    Reply r = Get("/get_config?chn=-1");
    EXPECT_EQ(r.status, 200) << r.body;
    nlohmann::json all = nlohmann::json::parse(r.body, nullptr, false);
    return all.is_array() && chn < static_cast<int>(all.size()) ? all[chn] : nlohmann::json();
  }

  std::vector<std::string> Photos() const {
    testkit::RunResult r = Sh("ls root/mnt/mmc/IMG");
    std::vector<std::string> names;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
      if (line.size() > 4 && line.substr(line.size() - 4) == ".jpg") names.push_back(line);
    }
    return names;
  }
};

TEST_F(Api, EveryCommandPathAnswersAsItsOperationDoes) {
  struct Case {
    const char* path;
    int status;
    const char* body;  // nullptr: not checked
    const char* contentType;
  };
  const Case cases[] = {
      {"/set_zoom?chn=7", 400, "no chn", ""},
      {"/set_zoom?chn=-1", 400, "no chn", ""},
      {"/set_zoom?zoom=0.5", 200, "", ""},  // no zoom, as 1
      {"/set_zoom?zoom=-3", 200, "", ""},
      {"/set_zoom?zoom=nan", 200, "", ""},          // not a number: the default, 1
      {"/set_zoom?chn=abc&zoom=1.5", 200, "", ""},  // channel 0
      {"/set_zoom?chn=1&zoom=2", 400, "srcProcessorNode == nil", ""},
      {"/set_size", 200, "", ""},  // the source size: nothing changes
      {"/set_size?chn=1&width=320&height=180", 400, "vencNode == nil", ""},
      {"/set_type?chn=1&type=h265", 400, "vencNode == nil", ""},
      {"/set_bitrate?bitrate=2048", 200, "", ""},
      {"/set_fps?fps=25&sns=true", 200, "", ""},
      {"/set_fps?chn=1&fps=25&sns=true", 400, "not support", ""},
      {"/set_rc?chn=1&rc=vbr", 400, "vencNode == nil", ""},
      {"/set_rc?rc=vbr", 200, "", ""},
      {"/set_rc?rc=abr", 200, "", ""},  // variable rate: anything but "cbr"
      {"/set_dewarp?chn=1&dewarp=true", 400, "srcProcessorNode == nil", ""},
      {"/set_pip_mode?pip_mode=1", 400, "node pip chn", ""},
      {"/set_upsidedown?upsidedown=true", 200, "", ""},
      {"/set_night_mode?chn=1&night=true", 400, "srcProcessorNode == nil", ""},
      {"/set_info_osd?enable=false", 200, "", ""},
      {"/set_info_osd?chn=1&enable=true", 400, nullptr, ""},
      {"/set_integration_time?chn=3&duration=20", 400, "not support", ""},
      {"/takephoto?try=51", 400, nullptr, ""},
      {"/takephoto?chn=1", 400, nullptr, ""},
      {"/start_record?chn=1", 400, "recordNode == nil", ""},
      {"/stop_record?chn=1", 400, "recordNode == nil", ""},
      {"/is_recording", 200, "0", "text/plain"},
      {"/is_recording?chn=1", 400, "recordNode == nil", ""},
      {"/get_sns_temp?chn=1", 400, "not support", ""},
      {"/start_tracking?x=0.4&y=0.6&w=50&h=40", 400, "trackerNode == nil", ""},
      {"/stop_tracking", 400, "trackerNode == nil", ""},
      {"/register_tracking", 400, "trackerNode == nil", ""},
      {"/start_detect", 400, "detecterNode == nil", ""},
      {"/stop_detect", 400, "detecterNode == nil", ""},
      {"/upload_lens_info?chn=7", 400, "no chn", ""},
      {"/register_report_ae?freq=0", 400, nullptr, ""},
      {"/register_report_ae?freq=1001", 400, nullptr, ""},
      {"/register_report_ae?chn=1", 400, "srcProcessorNode == nil", ""},
      {"/register_report_af?hN=0", 400, nullptr, ""},
      {"/register_report_af?freq=5000", 400, nullptr, ""},
      {"/get_config?chn=4", 400, "no chn config", ""},
      {"/set_config?chn=4", 400, "no chn config", ""},
      {"/save_config", 200, "", ""},
      {"/no_such_path", 404, nullptr, "text/plain; charset=utf-8"},
      {"/set_zoom/", 404, nullptr, "text/plain; charset=utf-8"},
  };
  for (const Case& c : cases) {
    Reply r = Get(c.path);
    EXPECT_EQ(r.status, c.status) << c.path << ": " << r.body << r.err;
    if (c.body != nullptr) {
      EXPECT_EQ(r.body, c.body) << c.path;
    }
    EXPECT_EQ(r.contentType, c.contentType) << c.path;
  }
  // What the setters left in the records.
  const nlohmann::json rec = Record(0);
  EXPECT_EQ(rec["DigitalZoom"], 1.5);
  EXPECT_EQ(rec["RcMode"], "abr");
  EXPECT_EQ(rec["Bitrate"], 2048);
  EXPECT_EQ(rec["Framerate"], 30);  // sensor frame rate only
  EXPECT_EQ(rec["UpsideDown"], true);
  EXPECT_EQ(rec["InfoOsd"], false);
  // Any method reaches the handler; every failure was logged.
  Reply post = Curl("/is_recording", {"-X", "POST"});
  EXPECT_EQ(post.status, 200);
  EXPECT_EQ(post.body, "0");
  Reply temp = Get("/get_sns_temp");
  EXPECT_EQ(temp.status, 200);
  EXPECT_FALSE(temp.body.empty());
  EXPECT_EQ(temp.body.find_first_not_of("-0123456789"), std::string::npos) << temp.body;
  EXPECT_NE(Log().find("/set_zoom: no chn"), std::string::npos) << Log();
  EXPECT_NE(Log().find("/stop_detect: detecterNode == nil"), std::string::npos);
  // /save_config wrote the file (with the zoom reset in the written text).
  nlohmann::json saved = nlohmann::json::parse(ReadFile(dir_.path() / "config.json"), nullptr, false);
  ASSERT_TRUE(saved.is_array());
  EXPECT_EQ(saved[0]["Bitrate"], 2048);
}

TEST_F(Api, ConfigurationIsReadInBothFormsAndDecodedInPlace) {
  Reply array = Get("/get_config?chn=-1");
  EXPECT_EQ(array.status, 200);
  EXPECT_EQ(array.contentType, "application/json");
  EXPECT_NE(array.body.find("width=640\\u0026height=360"), std::string::npos) << array.body;
  EXPECT_EQ(array.body.find('\n'), std::string::npos);
  EXPECT_EQ(nlohmann::json::parse(array.body).size(), 4u);
  Reply one = Get("/get_config?chn=0");
  EXPECT_EQ(one.contentType, "application/json");
  EXPECT_NE(one.body.find("\"vin://imx415?width=640&height=360\""), std::string::npos) << one.body;
  EXPECT_NE(one.body.find("\n    \"Bitrate\": 1024"), std::string::npos) << one.body;
  EXPECT_EQ(Get("/get_config?chn=1").body, "{\n    \"Src\": \"dummy://\"\n}\n");

  // One key changes only that field.
  const nlohmann::json before = Record(2);
  Reply set = Post("/set_config?chn=2", R"({"Bitrate": 777})");
  EXPECT_EQ(set.status, 200) << set.body;
  nlohmann::json expected = before;
  expected["Bitrate"] = 777;
  EXPECT_EQ(Record(2), expected);

  // A wrong-typed field fails the call while the others apply.
  Reply typed = Post("/set_config?chn=2", R"({"Framerate": "fast", "Width": 160})");
  EXPECT_EQ(typed.status, 400);
  EXPECT_NE(typed.body.find("Framerate"), std::string::npos) << typed.body;
  EXPECT_EQ(Record(2)["Width"], 160);
  EXPECT_EQ(Record(2)["Framerate"], 30);

  // Not JSON, or too large: nothing changes.
  const nlohmann::json now = Record(2);
  Reply bad = Post("/set_config?chn=2", R"({"Bitrate": 1)");
  EXPECT_EQ(bad.status, 400);
  EXPECT_NE(bad.body.find("json"), std::string::npos) << bad.body;
  Reply huge = Post("/set_config?chn=2", "{\"RtspPath\": \"" + std::string(1024 * 1024 + 10, 'a') + "\"}");
  EXPECT_EQ(huge.status, 400);
  EXPECT_EQ(Record(2), now);

  // The array form: element i into record i, a null element leaves its record.
  nlohmann::json all = nlohmann::json::parse(Get("/get_config?chn=-1").body);
  all[0] = nullptr;
  all[2]["Bitrate"] = 999;
  Reply arr = Post("/set_config?chn=-1", all.dump());
  EXPECT_EQ(arr.status, 200) << arr.body;
  EXPECT_EQ(Record(2)["Bitrate"], 999);
  EXPECT_EQ(Record(0)["Bitrate"], 1024);
  EXPECT_EQ(Post("/set_config?chn=-1", R"({"Bitrate": 1})").status, 400);

  // A record that cannot be written: the array fails, the record alone answers empty.
  EXPECT_EQ(Post("/set_config?chn=3", R"({"Src": "::not a url"})").status, 200);
  Reply broken = Get("/get_config?chn=-1");
  EXPECT_EQ(broken.status, 400);
  EXPECT_FALSE(broken.body.empty());
  Reply alone = Get("/get_config?chn=3");
  EXPECT_EQ(alone.status, 200);
  EXPECT_EQ(alone.body, "");
}

// visiond's resident memory in KiB, or -1.
long ResidentKiB(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

TEST_F(Api, AChannelListLongerThanADeviceCanHaveIsRefusedAndCostsNoMemory) {
  const nlohmann::json before = nlohmann::json::parse(Get("/get_config?chn=-1").body);
  // Seventeen records, one more than a device has: refused before anything is decoded.
  std::string seventeen = "[";
  for (int i = 0; i < 17; ++i) seventeen += i ? ",{}" : "{}";
  seventeen += "]";
  Reply over = Post("/set_config?chn=-1", seventeen);
  EXPECT_EQ(over.status, 400);
  EXPECT_EQ(over.body, "json: more than 16 channels");
  // Sixteen fit (the records beyond the four get no pipeline before the next start).
  std::string sixteen = seventeen.substr(0, seventeen.size() - 4) + "]";
  EXPECT_EQ(Post("/set_config?chn=-1", sixteen).status, 200);
  EXPECT_EQ(nlohmann::json::parse(Get("/get_config?chn=-1").body).size(), 16u);
  ASSERT_EQ(Post("/set_config?chn=-1", before.dump()).status, 200);

  // A megabyte of empty records, and a body just under the size limit of them: 400, and the
  // memory stays where it was.
  const long rssBefore = ResidentKiB(visiond_.pid());
  ASSERT_GT(rssBefore, 0);
  for (size_t size : {size_t{1024 * 1024}, size_t{250 * 1024}}) {
    std::string flood = "[";
    while (flood.size() + 3 < size) flood += "{},";
    flood += "{}]";
    Reply r = Post("/set_config?chn=-1", flood);
    EXPECT_EQ(r.status, 400);
    EXPECT_FALSE(r.body.empty());
  }
  // What the refused requests' connections held goes as they end, later on a busy machine.
  long rssAfter = -1;
  EXPECT_TRUE(testkit::WaitFor(
      [&] {
        rssAfter = ResidentKiB(visiond_.pid());
        return rssAfter >= 0 && rssAfter - rssBefore < 4 * 1024;
      },
      testkit::Scaled(30s)))
      << rssAfter << " KiB, from " << rssBefore;
  std::printf("visiond resident memory %ld KiB before, %ld KiB after\n", rssBefore, rssAfter);
  EXPECT_EQ(nlohmann::json::parse(Get("/get_config?chn=-1").body), before);
}

TEST_F(Api, PhotosRecordingAndAFullCard) {
  // A saved photo is a file exiftool reads, with the UAV record of the last uploaded line.
  const std::string uav = "113.1234567,22.7654321,120.5,35.0,-30.0,45.0,0.0,90.0,113.1240000,22.7660000,5.0";
  testkit::RunResult up =
      Sh("printf '%s\\n%s\\n%s\\n' '1,2,3,4,5,6,7,8,9,10,11' 'not,a,line' '" + uav +
         "' | curl -s -T - -H 'Transfer-Encoding: chunked' -w '%{http_code}' " + kBase + "/upload_uavinfo");
  EXPECT_EQ(up.out, "200") << up.err;
  EXPECT_NE(Log().find("/upload_uavinfo: invalid uav info, not,a,line"), std::string::npos) << Log();
  Reply photo = Get("/takephoto?save=true&try=20");
  ASSERT_EQ(photo.status, 200) << photo.body;
  EXPECT_EQ(photo.contentType, "image/jpeg");
  ASSERT_GT(photo.body.size(), 2u);
  EXPECT_EQ(static_cast<unsigned char>(photo.body[0]), 0xFF);
  EXPECT_EQ(static_cast<unsigned char>(photo.body[1]), 0xD8);
  std::vector<std::string> names;
  ASSERT_TRUE(testkit::WaitFor([&] { return !(names = Photos()).empty(); })) << Log();
  testkit::RunResult exif =
      Sh("exiftool -n -s -s -s -GPSLatitude -GPSLongitude -GPSAltitude root/mnt/mmc/IMG/" + names[0]);
  EXPECT_EQ(exif.status, 0) << exif.err;
  std::istringstream tags(exif.out);
  double lat = 0, lon = 0, alt = 0;
  tags >> lat >> lon >> alt;
  EXPECT_NEAR(lat, 22.7654321, 1e-5) << exif.out;
  EXPECT_NEAR(lon, 113.1234567, 1e-5) << exif.out;
  EXPECT_NEAR(alt, 120.5, 0.05) << exif.out;

  // A recording's running time: whole seconds plus one.
  const auto t0 = Clock::now();
  Reply start = Get("/start_record");
  const auto t1 = Clock::now();
  ASSERT_EQ(start.status, 200) << start.body << Log();
  std::this_thread::sleep_until(t0 + 2500ms);
  const auto q0 = Clock::now();
  Reply rec = Get("/is_recording");
  const auto q1 = Clock::now();
  EXPECT_EQ(rec.contentType, "text/plain");
  // The value the time between the two replies allows: 3 when the start was answered at once and
  // the question at 2.5 s (a loaded machine may answer the start late, and then 2 is right too).
  const double lo = std::chrono::duration<double>(q0 - t1).count();
  const double hi = std::chrono::duration<double>(q1 - t0).count();
  const int got = std::atoi(rec.body.c_str());
  EXPECT_GE(got, static_cast<int>(std::floor(lo)) + 1) << rec.body;
  EXPECT_LE(got, static_cast<int>(std::floor(hi)) + 1) << rec.body;
  if (lo >= 2.0 && hi < 3.0) {
    EXPECT_EQ(rec.body, "3");
  }
  EXPECT_EQ(Get("/stop_record").status, 200);
  EXPECT_EQ(Get("/is_recording").body, "0");

  // A full card: nothing is recorded or saved.
  ASSERT_EQ(Sh("fallocate -l 16M root/mnt/mmc/fill || dd if=/dev/zero of=root/mnt/mmc/fill bs=1M count=16").status, 0);
  const size_t photos = Photos().size();
  Reply full = Get("/takephoto?save=true&try=20");
  EXPECT_EQ(full.status, 400);
  EXPECT_EQ(full.body, "sdcard not available");
  Reply noRec = Get("/start_record");
  EXPECT_EQ(noRec.status, 400);
  EXPECT_EQ(noRec.body, "sdcard not available");
  EXPECT_EQ(Photos().size(), photos);
  // Without save, a photo still comes back.
  EXPECT_EQ(Get("/takephoto?try=20").status, 200);
}

TEST_F(Api, UavLinesApplyOneByOneWhileTheUploadGoesOn) {
  // The upload stays open until the file "stop" appears.
  const std::string line = "10.5000000,20.2500000,300.0,1.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0";
  testkit::Process upload;
  const std::string script = "cd '" + dir_.path().string() + "' && (printf '%s\\n' '" + line +
                             "'; while [ ! -e stop ]; do sleep 0.05; done) | curl -s -T - -H "
                             "'Transfer-Encoding: chunked' -w '%{http_code}' -o /dev/null " +
                             kBase + "/upload_uavinfo > upload.txt";
  ASSERT_TRUE(upload.Start(Inside({"sh", "-c", script})));
  double lat = 0;
  ASSERT_TRUE(testkit::WaitFor([&] {
    Reply p = Get("/takephoto?try=20");
    if (p.status != 200) return false;
    std::ofstream(dir_.path() / "p.jpg", std::ios::binary) << p.body;
    testkit::RunResult e = Sh("exiftool -n -s -s -s -GPSLatitude p.jpg");
    lat = std::atof(e.out.c_str());
    return std::fabs(lat - 20.25) < 1e-6;
  })) << lat;
  EXPECT_TRUE(upload.Running());
  std::ofstream(dir_.path() / "stop") << "";
  ASSERT_TRUE(upload.Wait(20s).has_value());
  EXPECT_EQ(ReadFile(dir_.path() / "upload.txt"), "200");
}

TEST_F(Api, LensLinesSetTheOpticalZoomAndALongLineIsParsedInPiecesOfTheLineBuffer) {
  testkit::RunResult up = Sh("printf '%s\\r\\n%s\\n' '" + std::string(5000, '9') +
                             "' '10.0,1.6,48.0' | curl -s -T - -H 'Transfer-Encoding: chunked' -w '%{http_code}' '" +
                             kBase + "/upload_lens_info?chn=0'");
  EXPECT_EQ(up.out, "200") << up.err;
  EXPECT_EQ(Record(0)["OpticalZoom"], 10.0);
  // The 5000-digit line went on as a 4096-byte piece and a 904-byte one, each refused (the log
  // shortens long lines, so only the count is checked).
  const std::string log = Log();
  const std::string head = "/upload_lens_info: invalid lens info, ";
  size_t pieces = 0;
  for (size_t at = log.find(head); at != std::string::npos; at = log.find(head, at + 1)) {
    EXPECT_EQ(log.compare(at + head.size(), 4, "9999"), 0);
    ++pieces;
  }
  EXPECT_EQ(pieces, 2u) << log;
}

TEST_F(Api, StreamsDeliverTheirItemsAndEndAsTheirRulesSay) {
  // AE at 10 a second: 20 lines, however long a loaded machine takes, and no faster than 19
  // periods after the first (loosely). A stream whose handler was not waiting at an offer ends,
  // and its client registers again, as mountd does; curl fails once head has its lines.
  const auto aeStart = Clock::now();
  testkit::RunResult ae = Sh(std::string("for i in $(seq 20); do curl -s -N --max-time 50 '") + kBase +
                             "/register_report_ae?freq=10' || break; done | head -n 20 | wc -l");
  EXPECT_EQ(std::atoi(ae.out.c_str()), 20) << ae.out;
  EXPECT_GE(Clock::now() - aeStart, 1300ms);

  // Two AF streams: the first ends with 200 when the second registers; a bad third request
  // leaves the second alone. One item a second: each stream's handler is inside its wait by its
  // first offer and at the few after, also on a loaded machine (a stream ends at an offer its
  // handler was not waiting for).
  auto startAf = [&](testkit::Process& p, const std::string& name) {
    const std::string script = "cd '" + dir_.path().string() + "' && curl -s -N -o " + name +
                               ".out -w '%{http_code}' '" + kBase + "/register_report_af?freq=1' > " + name + ".code";
    return p.Start(Inside({"sh", "-c", script}));
  };
  auto size = [&](const std::string& name) {
    std::error_code ec;
    const auto s = fs::file_size(dir_.path() / (name + ".out"), ec);
    return ec ? 0 : static_cast<size_t>(s);
  };
  testkit::Process first, second;
  ASSERT_TRUE(startAf(first, "af1"));
  ASSERT_TRUE(testkit::WaitFor([&] { return size("af1") > 0; })) << Log();
  ASSERT_TRUE(startAf(second, "af2"));
  ASSERT_TRUE(first.Wait(20s).has_value()) << "the first AF stream did not end";
  EXPECT_EQ(ReadFile(dir_.path() / "af1.code"), "200");
  ASSERT_TRUE(testkit::WaitFor([&] { return size("af2") > 0; }));
  EXPECT_EQ(Get("/register_report_af?hN=0").status, 400);
  EXPECT_EQ(Get("/register_report_af?w=0").status, 400);
  const size_t had = size("af2");
  EXPECT_TRUE(testkit::WaitFor([&] { return size("af2") > had; })) << "the second AF stream went silent";
  EXPECT_TRUE(second.Running());
  const std::string item = ReadFile(dir_.path() / "af2.out");
  EXPECT_EQ(item.substr(0, item.find('\n')).find_first_not_of("0123456789,"), std::string::npos) << item;
  second.Kill();
  // The client's end ends its registration; a new stream receives items again.
  testkit::RunResult again = Sh(std::string("curl -s -N --max-time 50 '") + kBase +
                                "/register_report_af?freq=20&raw=true' | head -c 1 | wc -c");
  EXPECT_GT(std::atoi(again.out.c_str()), 0) << again.out;
}

TEST_F(Api, FileTreesServeInsideTheirFoldersOnly) {
  Reply file = Get("/www/a.txt");
  EXPECT_EQ(file.status, 200);
  EXPECT_EQ(file.body, "hello world\n");
  EXPECT_EQ(file.contentType, "text/plain; charset=utf-8");
  Reply range = Curl("/www/a.txt", {"-H", "Range: bytes=6-10"});
  EXPECT_EQ(range.status, 206);
  EXPECT_EQ(range.body, "world");
  EXPECT_NE(range.headers.find("Content-Range: bytes 6-10/12"), std::string::npos) << range.headers;
  EXPECT_EQ(Curl("/www/a.txt", {"-H", "Range: bytes=-6"}).body, "world\n");
  EXPECT_EQ(Curl("/www/a.txt", {"-H", "Range: bytes=50-"}).status, 416);
  std::ofstream(dir_.path() / "www/empty.txt").flush();
  Reply none = Curl("/www/empty.txt", {"-H", "Range: bytes=-5"});  // no last bytes of nothing
  EXPECT_EQ(none.status, 416);
  EXPECT_NE(none.headers.find("Content-Range: bytes */0"), std::string::npos) << none.headers;

  // Listings escape their names and encode their links.
  Reply list = Get("/www/sub/");
  EXPECT_EQ(list.status, 200);
  EXPECT_NE(list.body.find("<a href=\"x%26%3Cy%3E%20%22z%22.txt\">x&amp;&lt;y&gt; &#34;z&#34;.txt</a>"),
            std::string::npos)
      << list.body;
  EXPECT_EQ(Get("/www/sub/x%26%3Cy%3E%20%22z%22.txt").body, "odd name\n");
  EXPECT_EQ(Get("/www/sub").status, 301);

  // Conditional requests: 304 under /www/ only.
  const std::string future = "If-Modified-Since: Fri, 01 Jan 2100 00:00:00 GMT";
  EXPECT_EQ(Curl("/www/a.txt", {"-H", future}).status, 304);
  EXPECT_EQ(Curl("/www/a.txt", {"-H", "If-Modified-Since: Thu, 01 Jan 1970 00:00:00 GMT"}).status, 200);
  // Dates past 2038 hold where time_t has 32 bits too: the range stands, the old date does not.
  EXPECT_EQ(Curl("/www/a.txt", {"-H", "Range: bytes=0-4", "-H", "If-Range: Fri, 01 Jan 2100 00:00:00 GMT"}).status,
            206);
  EXPECT_EQ(Curl("/www/a.txt", {"-H", "Range: bytes=0-4", "-H", "If-Range: Thu, 01 Jan 1970 00:00:00 GMT"}).status,
            200);
  EXPECT_EQ(Curl("/www/a.txt", {"-H", "If-Unmodified-Since: Thu, 01 Jan 1970 00:00:00 GMT"}).status, 412);
  EXPECT_EQ(Curl("/www/a.txt", {"-H", "If-Unmodified-Since: Sat, 01 Jan 2050 00:00:00 GMT"}).status, 200);
  ASSERT_EQ(Sh("mkdir -p root/mnt/mmc/IMG && echo card > root/mnt/mmc/IMG/IMG_1.jpg").status, 0);
  Reply card = Curl("/static/IMG/IMG_1.jpg", {"-H", future});
  EXPECT_EQ(card.status, 200);
  EXPECT_EQ(card.body, "card\n");
  EXPECT_EQ(Curl("/static/IMG/IMG_1.jpg", {"-H", "If-None-Match: \"x\""}).status, 200);
  EXPECT_EQ(Curl("/static/IMG/IMG_1.jpg", {"-H", "Range: bytes=0-1"}).body, "ca");
  EXPECT_NE(Get("/static/IMG/").body.find("IMG_1.jpg"), std::string::npos);

  // Nothing outside the trees, however it is spelled.
  ASSERT_EQ(Sh("mkfifo www/pipe && echo secret > outside.txt").status, 0);
  fs::create_symlink(dir_.path() / "outside.txt", dir_.path() / "www/link.txt");
  const char* escapes[] = {
      "/www/../../etc/passwd",
      "/www/%2e%2e/%2e%2e/etc/passwd",
      "/www/..%2f..%2f..%2fetc/passwd",
      "/www/%2e%2e%2f%2e%2e%2fetc%2fpasswd",
      "/www/sub/../../etc/passwd",
      "/www/out",
      "/www/etc/passwd",
      "/www/link.txt",
      "/www/../outside.txt",
      "/www/%2e%2e/outside.txt",
      "/static/../../etc/passwd",
      "/static/%2e%2e/%2e%2e/etc/passwd",
      "/www/pipe",
      "/www/a.txt%00.html",
      "/www/a.txt/",
  };
  for (const char* path : escapes) {
    Reply r = Curl(path, {"--path-as-is"});
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body.find("root:"), std::string::npos) << path;
    EXPECT_EQ(r.body.find("secret"), std::string::npos) << path;
  }
  // A link that stays inside is followed, and so is one that leaves the tree by its absolute
  // path and comes back into it.
  fs::create_symlink("a.txt", dir_.path() / "www/inside.txt");
  EXPECT_EQ(Get("/www/inside.txt").body, "hello world\n");
  fs::create_symlink(fs::canonical(dir_.path()) / "www/a.txt", dir_.path() / "www/back.txt");
  EXPECT_EQ(Get("/www/back.txt").body, "hello world\n");
}

TEST_F(Api, HeldConnectionsLimitsAndIdleTimeOut) {
  // 200 connections from one LAN address each make a request and stay open: a lone host has
  // whatever the server has free, so all of them stay, a fresh client is answered, and each
  // held one answers again. A head over 64 KiB is refused, and one preceded by as many empty
  // lines too; a silent connection is closed after the idle time-out.
  const char* script = R"PY(
import socket, time, sys
def req(s, path):
    s.sendall(("GET %s HTTP/1.1\r\nHost: x\r\n\r\n" % path).encode())
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(4096)
        if not chunk: raise SystemExit("closed early")
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    n = int([l for l in head.split(b"\r\n") if l.lower().startswith(b"content-length:")][0].split(b":")[1])
    while len(rest) < n: rest += s.recv(4096)
    return head.split(b"\r\n")[0].decode(), rest[:n].decode()
def answers(s):
    try:
        return req(s, "/is_recording?chn=0")[1] == "0"
    except (SystemExit, OSError):
        return False
held = []
for i in range(200):
    s = socket.create_connection(("127.0.0.1", 18080), source_address=("127.0.0.5", 0)); s.settimeout(30)
    assert req(s, "/is_recording") == ("HTTP/1.1 200 OK", "0")
    held.append(s)
fresh = socket.create_connection(("127.0.0.1", 18080)); fresh.settimeout(30)
print(req(fresh, "/get_config?chn=1")[0])
alive = sum(1 for s in held if answers(s))
print("kept" if alive == 200 else "kept %d" % alive)
big = socket.create_connection(("127.0.0.1", 18080)); big.settimeout(30)
big.sendall(b"GET /is_recording HTTP/1.1\r\nX: " + b"a" * 70000 + b"\r\n\r\n")
print(big.recv(100).split(b"\r\n")[0].decode())
crlf = socket.create_connection(("127.0.0.1", 18080)); crlf.settimeout(30)
crlf.sendall(b"\r\n" * 40000 + b"GET /is_recording HTTP/1.1\r\n\r\n")
print(crlf.recv(100).split(b"\r\n")[0].decode())
idle = socket.create_connection(("127.0.0.1", 18080))
t0 = time.time(); idle.settimeout(60)
print("idle closed" if idle.recv(1) == b"" else "idle data", int(time.time() - t0 + 0.5) >= 25)
)PY";
  testkit::RunResult r = testkit::Run(Inside({"python3", "-c", script}), 120s);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "HTTP/1.1 200 OK\nkept\nHTTP/1.1 431 Request Header Fields Too Large\n"
            "HTTP/1.1 431 Request Header Fields Too Large\nidle closed True\n")
      << r.err;
}

// 2,000 upload heads from 16 addresses that then send nothing, and connections trickling a head
// a byte a second, from a peer in a process of its own: the flood holds no more than the room
// the LAN shares and its stalled uploads end; a normal client on a further address and mountd's
// calls are answered all along, and a report stream held as mountd holds its own keeps bringing
// reports. As mountd does, the stream's client registers again when its stream ends: the
// producer ends a stream whose handler is not waiting at an offer, which a loaded machine can
// make happen at any time.
TEST_F(Api, UploadAndTrickleFloodsFromSixteenAddressesLockNobodyOut) {
  testkit::Process ae;
  testkit::ProcessOptions group;
  group.ownProcessGroup = true;
  ASSERT_TRUE(ae.Start(Inside({"sh", "-c",
                               "cd '" + dir_.path().string() + "' && while :; do curl -s -N '" + kBase +
                                   "/register_report_ae?chn=0&freq=10' >>ae.out; sleep 0.2; done"}),
                       group));
  auto aeSize = [&] {
    std::error_code ec;
    const auto n = fs::file_size(dir_.path() / "ae.out", ec);
    return ec ? size_t{0} : static_cast<size_t>(n);
  };
  ASSERT_TRUE(testkit::WaitFor([&] { return aeSize() > 0; })) << Log();
  const testkit::ProcessCounts before = testkit::CountsOf(visiond_.pid());

  testkit::FloodPlan plan;
  plan.script = ACTIVE_FLOOD_SCRIPT;
  plan.port = 18080;
  plan.payload = "POST /upload_uavinfo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  plan.trickle = 8;
  plan.trickleMs = 1000;
  plan.tricklePayload = "GET /is_recording HTTP/1.1\r\nHost: payload\r\n\r\n";
  plan.source.clear();
  for (int host = 10; host < 26; ++host)
    plan.source += (plan.source.empty() ? "127.0.0." : ",127.0.0.") + std::to_string(host);
  plan.prefix = Inside({});
  plan.prefix.front() = "/usr/bin/nsenter";
  const testkit::FloodOutcome f = testkit::FloodWhileAsking(
      plan, visiond_.pid(), 5,
      [&] {
        return GetFrom("127.0.0.3", "/is_recording?chn=0").status == 200 && Get("/is_recording?chn=0").status == 200;
      },
      testkit::Scaled(30s),
      [&] {
        EXPECT_EQ(GetFrom("127.0.0.3", "/is_recording?chn=0").status, 200) << "once the flood holds what it got";
        EXPECT_EQ(Get("/is_recording?chn=0").status, 200) << "mountd, once the flood holds what it got";
        // The stalled uploads end by themselves though the flood holds its side open.
        testkit::ProcessCounts now;
        EXPECT_TRUE(testkit::WaitForCountsBackTo(visiond_.pid(), {before.fds + 8 + 2, testkit::kAnyCount}, &now,
                                                 testkit::Scaled(40s)))
            << now.fds << " descriptors, from " << before.fds;
        const size_t had = aeSize();
        EXPECT_TRUE(testkit::WaitFor([&] { return aeSize() > had; }, testkit::Scaled(30s))) << "no reports come";
      });
  EXPECT_EQ(f.done.rfind("connected ", 0), 0u) << f.done;
  EXPECT_EQ(f.answered, 5);
  // The room the LAN shares (448 of 512) and those evicted from it still ending, within the
  // bound of twice the room on tasks; the normal client's and mountd's on top.
  EXPECT_LE(f.mostFds, f.fdsBefore + 2 * 512 + 16);
  EXPECT_LE(f.mostTasks, f.tasksBefore + 2 * 512 + 16);
  const size_t had = aeSize();
  EXPECT_TRUE(testkit::WaitFor([&] { return aeSize() > had; }, testkit::Scaled(30s)))
      << "no reports come after the flood";
  ae.Kill();
}

}  // namespace
