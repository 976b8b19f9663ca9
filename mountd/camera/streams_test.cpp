// The stream, upload and toggle threads against a scripted visiond on loopback: stream pieces
// put back into lines, the chunked uploads' pace, the "has been crashed" lines while no visiond is
// listed and the recovery when it returns, and the configuration file edits of the toggles.
#include "mountd/camera/streams.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/settings.h"
#include "mountd/core/kvo_config.h"
#include "mountd/core/payload.h"
#include "mountd/testing/fresh_root.h"
#include "mountd/user/carriers.h"
#include "mountd/wf/service.h"
#include "mountd/wf/tcp.h"
#include "testing/run.h"
#include "testing/wait.h"
#include "visiond/flow_ipc/api_http.h"

using namespace mountd::core;
using namespace mountd::user;
using namespace mountd::wf;
using namespace mountd::camera;
using namespace mountd::testing;

namespace {

using clock_type = std::chrono::steady_clock;
using flow_ipc::http::Request;
using flow_ipc::http::Response;
constexpr auto deadline_after = std::chrono::seconds(30);

// The scripted visiond, served by visiond's own HTTP server: the three streams send their lines
// cut into awkward pieces, the uploads record each line with its arrival time and the request's
// headers.
class scripted_visiond {
 public:
  struct upload_line {
    std::string text;
    clock_type::time_point at;
  };

  scripted_visiond() : server_([this](Request& req, Response& res) { handle(req, res); }) {
    streams_ = {{"/register_tracking", {"true,fal", "se,0.500,0.250\n", "true,false,0.5", "00,0.250\n"}},
                {"/register_report_af", {"123", "45,6,7\n77", "7,1,1\n"}},
                {"/register_report_ae", {"3", "21\n"}}};
    const ax::Result<int> port = server_.Listen("127.0.0.1", 0);
    EXPECT_TRUE(port.ok()) << port.error().str();
    port_ = port.value_or(0);
    thread_ = std::thread([this] { server_.Serve(); });
  }
  ~scripted_visiond() {
    streaming_ = false;
    server_.Stop();
    thread_.join();
  }
  int port() const { return port_; }
  // Ends every stream and upload now; new ones are still served.
  void cut_all() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++generation_;
  }
  std::vector<upload_line> lines(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_[path];
  }
  std::string headers(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    return headers_[path];
  }
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }

 private:
  int generation() {
    std::lock_guard<std::mutex> lock(mutex_);
    return generation_;
  }
  bool current(int gen) { return streaming_ && generation() == gen; }

  void handle(Request& req, Response& res) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      requests_.push_back(req.rawQuery.empty() ? req.path : req.path + "?" + req.rawQuery);
    }
    if (auto s = streams_.find(req.path); s != streams_.end() && req.method == "GET") return stream(s->second, res);
    if ((req.path == "/upload_uavinfo" || req.path == "/upload_lens_info") && req.method == "POST")
      return upload(req, res);
    res.Send(404, "not here\n");
  }

  void stream(const std::vector<std::string>& pieces, Response& res) {
    const int gen = generation();
    if (!res.Begin(200, -1)) return;
    for (size_t next = 0;; ++next) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (!current(gen) || !res.Write(pieces[next % pieces.size()])) return;
    }
  }

  void upload(Request& req, Response& res) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      std::string h;
      for (const auto& [k, v] : req.headers) h += k + ": " + v + "\n";
      headers_[req.path] = h;
    }
    const int gen = generation();
    std::string partial;
    char buf[512];
    while (current(gen)) {
      const ax::Result<size_t> n =
          req.ReadBody(buf, sizeof buf, clock_type::now() + std::chrono::seconds(30));  // a line per 100 ms
      if (!n.ok() || *n == 0) break;
      partial.append(buf, *n);
      std::lock_guard<std::mutex> lock(mutex_);
      for (size_t end; (end = partial.find('\n')) != std::string::npos;) {
        lines_[req.path].push_back({partial.substr(0, end + 1), clock_type::now()});
        partial.erase(0, end + 1);
      }
    }
    res.Send(200, "");
  }

  std::map<std::string, std::vector<std::string>> streams_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<bool> streaming_{true};
  std::mutex mutex_;
  int generation_ = 0;
  std::map<std::string, std::vector<upload_line>> lines_;
  std::map<std::string, std::string> headers_;
  std::vector<std::string> requests_;
  // Last: destroyed first, it waits for every connection's task, which use the members above.
  flow_ipc::http::Server server_;
};

// A process listed under a name of the test's own, standing for a running visiond.
class listed_visiond {
 public:
  static std::string name() { return "mcli-fake-visiond-" + std::to_string(getpid()); }
  listed_visiond() {
    std::string error;
    EXPECT_TRUE(process_.Start({"sh", "-c", "sleep 1000; : " + name()}, {.ownProcessGroup = true}, &error)) << error;
    EXPECT_TRUE(testkit::WaitFor([] { return visiond_running(); }, deadline_after));
  }
  ~listed_visiond() { process_.Kill(); }

 private:
  testkit::Process process_;
};

// Standard output into a file for the test's life, so the threads' console lines can be read.
class captured_stdout {
 public:
  explicit captured_stdout(std::string path) : path_(std::move(path)) {
    fflush(stdout);
    saved_ = dup(STDOUT_FILENO);
    FILE* f = freopen(path_.c_str(), "w", stdout);
    EXPECT_NE(f, nullptr);
    setvbuf(stdout, nullptr, _IOLBF, 0);
  }
  ~captured_stdout() {
    fflush(stdout);
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
    // Google Test's own failure messages went into the file too.
    if (::testing::Test::HasFailure()) std::fprintf(stderr, "captured output:\n%s\n", text().c_str());
  }
  std::string text() const {
    fflush(stdout);
    std::ifstream in(path_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  size_t count(const std::string& needle) const {
    const std::string t = text();
    size_t n = 0;
    for (size_t at = t.find(needle); at != std::string::npos; at = t.find(needle, at + 1)) ++n;
    return n;
  }

 private:
  std::string path_;
  int saved_ = -1;
};

// Link threads run for the test and stopped at its end.
class running_links {
 public:
  explicit running_links(std::initializer_list<camera_link> links) {
    for (camera_link l : links) threads_.emplace_back([this, l] { run_camera_link(l, stop_); });
  }
  ~running_links() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

class CameraLink : public ::testing::Test {
 protected:
  fresh_root root_;
  scripted_visiond visiond_;
  testkit::Setting url_{"MOUNTD_VISIOND_URL", "127.0.0.1:" + std::to_string(visiond_.port()) + "/"};
  testkit::Setting process_{"MOUNTD_VISIOND_PROCESS", listed_visiond::name()};
};

TEST(LineCollector, PutsPiecesBackIntoLinesAndKeepsTheLastWholeOne) {
  const struct {
    std::vector<std::string> pieces;
    std::vector<std::string> lines;  // after each piece: the last whole line, "-" for none
  } cases[] = {
      {{"true,false,0.5", "00,0.250\n"}, {"-", "true,false,0.500,0.250"}},
      {{"a\nb\nc"}, {"b"}},
      {{"c", "\r\n"}, {"-", "c"}},
      {{"\n"}, {""}},
      {{"x\n", "y\nz\n"}, {"x", "z"}},
  };
  for (const auto& c : cases) {
    line_collector lc;
    for (size_t i = 0; i < c.pieces.size(); ++i) {
      std::string last;
      bool got = false;
      ASSERT_TRUE(lc.add(c.pieces[i], last, got));
      EXPECT_EQ(got ? last : "-", c.lines[i]) << c.pieces[i];
    }
  }
  line_collector lc;
  std::string last;
  bool got = false;
  EXPECT_FALSE(lc.add(std::string(stream_line_max + 1, 'x'), last, got)) << "a line without end ends the stream";
}

TEST(TrackLine, SetsTheTargetOrClearsRunning) {
  const struct {
    const char* line;
    bool running;
    uint8_t seen;
    uint16_t x, y;
  } cases[] = {
      {"true,false,0.500,0.250", true, 1, 5000, 2500},
      {"false,true,0.000,0.000", false, 0, 0, 0},
      {"", false, 0, 0, 0},
      {"true,false,0.5", false, 0, 0, 0},
      {"true,false,abc,0.25", false, 0, 0, 0},
      {"true,false,0.5,7.0", false, 0, 0, 0},  // beyond the 16-bit range
      {"true,false,-0.1,0.5", false, 0, 0, 0},
      {"true,false,nan,0.5", false, 0, 0, 0},
      {"true,false,0.123,0.9999\r", true, 1, 1230, 9999},
  };
  for (const auto& c : cases) {
    track_control.Update([](track_control_t& t) {
      t = track_control_t{};
      t.link_count = 9;
      set_track_running(t, true);
      set_target_seen(t, 1);
    });
    apply_track_line(c.line);
    const track_control_t t = track_control.Get();
    EXPECT_EQ(track_running(t), c.running) << c.line;
    EXPECT_EQ(target_seen(t), c.seen) << c.line;
    EXPECT_EQ(target_state(t), c.seen) << c.line;
    if (c.running) {
      EXPECT_EQ(t.target_x, c.x) << c.line;
      EXPECT_EQ(t.target_y, c.y) << c.line;
      EXPECT_EQ(t.link_count, 0) << c.line;
    }
  }
}

TEST(ReportLines, TakeTheLeadingNumberInRange) {
  af_ae_control.Set({});
  apply_af_line("12345,6,7");
  EXPECT_EQ(af_ae_control.Get().af_value, 12345u);
  EXPECT_TRUE(af_ae_control.Get().lens_flags & af_live_bit);
  apply_af_line("123456789012,1,1");  // the sums are 64-bit: held at the top of the field
  EXPECT_EQ(af_ae_control.Get().af_value, UINT32_MAX);
  apply_af_line("x,1,1");
  apply_af_line("-5");
  apply_af_line("999999999999999999999999,1");
  EXPECT_EQ(af_ae_control.Get().af_value, UINT32_MAX) << "lines without a number in range are dropped";
  apply_ae_line("321");
  EXPECT_EQ(af_ae_control.Get().ae_value, 321u);
  EXPECT_TRUE(af_ae_control.Get().lens_flags & ae_live_bit);
}

TEST(UploadLines, FormatTheSharedRecords) {
  fresh_root root;
  carrier_status.Update([](carrier_status_t& c) {
    c.lon = 113.1234567;
    c.lat = 22.7654321;
    c.alt = 120.5f;
  });
  gimbal_status.Update([](gimbal_status_t& g) {
    g.pitch = -4500;
    g.heading = 9000;
    g.roll = 150;
    g.yaw = -1234;
  });
  dis_status.Update([](dis_status_t& d) { d.distance = 1234; });
  gaze_control.Update([](gaze_control_t& g) {
    g.aim_lon = 113.2;
    g.aim_lat = 22.8;
    g.aim_alt = 3.25;
  });
  camera_status.Update([](camera_status_t& c) { c.optical_zoom = 12.34f; });
  EXPECT_EQ(uav_info_line(), "113.1234567,22.7654321,120.5,123.4,-45.0,90.0,1.5,-12.3,113.2000000,22.8000000,3.2\n");
  EXPECT_EQ(lens_info_line(), "12.3,1.0,1.0\n");
}

TEST_F(CameraLink, StreamsAreReadAsLinesAcrossPieces) {
  listed_visiond listed;
  camera_status.Update([](camera_status_t& c) { c.track_chn = 1; });
  running_links links{camera_link::track, camera_link::af, camera_link::ae};
  ASSERT_TRUE(testkit::WaitFor(
      [] {
        const track_control_t t = track_control.Get();
        return track_running(t) && t.target_x == 5000 && t.target_y == 2500 && target_seen(t) == 1;
      },
      deadline_after));
  ASSERT_TRUE(testkit::WaitFor([] { return af_ae_control.Get().af_value == 777; }, deadline_after));
  ASSERT_TRUE(testkit::WaitFor([] { return af_ae_control.Get().ae_value == 321; }, deadline_after));
  const af_ae_control_t a = af_ae_control.Get();
  EXPECT_TRUE(a.lens_flags & af_live_bit);
  EXPECT_TRUE(a.lens_flags & ae_live_bit);
  const auto seen = visiond_.requests();
  EXPECT_NE(std::find(seen.begin(), seen.end(), "/register_tracking?chn=1"), seen.end());
  EXPECT_NE(std::find(seen.begin(), seen.end(), "/register_report_af?chn=0&freq=15"), seen.end());
  EXPECT_NE(std::find(seen.begin(), seen.end(), "/register_report_ae?chn=0&freq=10"), seen.end());

  // visiond ends the streams: they are opened again.
  const size_t before = visiond_.requests().size();
  visiond_.cut_all();
  EXPECT_TRUE(testkit::WaitFor([&] { return visiond_.requests().size() >= before + 3; }, deadline_after));
}

TEST_F(CameraLink, UploadsAreChunkedOneLineEveryHundredMilliseconds) {
  listed_visiond listed;
  camera_status.Update([](camera_status_t& c) { c.optical_zoom = 4; });
  const auto started = clock_type::now();
  running_links links{camera_link::osd, camera_link::lens};
  constexpr size_t wanted = 8;
  ASSERT_TRUE(testkit::WaitFor(
      [&] {
        return visiond_.lines("/upload_uavinfo").size() >= wanted &&
               visiond_.lines("/upload_lens_info").size() >= wanted;
      },
      deadline_after));
  for (const std::string path : {"/upload_uavinfo", "/upload_lens_info"}) {
    const auto lines = visiond_.lines(path);
    const std::string h = visiond_.headers(path);
    EXPECT_NE(h.find("Transfer-Encoding: chunked"), std::string::npos) << h;
    EXPECT_EQ(h.find("Expect"), std::string::npos) << h;
    // Lines never go out faster than one per period. Measured from the links' start, which no
    // delay of ours can move later, to the last arrival, which a delay only moves later: a
    // server slowed by load reads several lines at once, so gaps between arrivals prove nothing.
    const auto span = lines.back().at - started;
    EXPECT_GE(span, std::chrono::milliseconds(upload_line_period_ms * 9 / 10) * lines.size()) << path;
  }
  EXPECT_EQ(visiond_.lines("/upload_lens_info")[0].text, "4.0,1.0,1.0\n");
  EXPECT_EQ(visiond_.lines("/upload_uavinfo")[0].text,
            "0.0000000,0.0000000,0.0,0.0,0.0,0.0,0.0,0.0,0.0000000,0.0000000,0.0\n");
}

TEST_F(CameraLink, WithoutVisiondEachThreadSaysSoEveryTwoSecondsAndRecovers) {
  captured_stdout out(root_.dir() + "/stdout.txt");
  const auto start = clock_type::now();
  running_links links{camera_link::track, camera_link::af, camera_link::ae, camera_link::osd, camera_link::lens};
  for (const char* tag : {"track", "af", "ae", "osd", "lens"}) {
    const std::string line = std::string(tag) + ": visiond program has been crashed\n";
    ASSERT_TRUE(testkit::WaitFor([&] { return out.count(line) >= 3; }, deadline_after)) << out.text();
  }
  // Three lines each take at least two pauses; nothing was asked of the server meanwhile.
  EXPECT_GE(clock_type::now() - start, std::chrono::milliseconds(2 * camera_link_retry_ms - 100));
  EXPECT_TRUE(visiond_.requests().empty());
  EXPECT_EQ(out.count("init failed"), 0u) << out.text();

  {
    listed_visiond listed;
    ASSERT_TRUE(testkit::WaitFor([] { return track_running(track_control.Get()); }, deadline_after)) << out.text();
    ASSERT_TRUE(testkit::WaitFor([&] { return visiond_.lines("/upload_uavinfo").size() >= 2; }, deadline_after));
    ASSERT_TRUE(testkit::WaitFor([&] { return visiond_.lines("/upload_lens_info").size() >= 2; }, deadline_after));
    ASSERT_TRUE(testkit::WaitFor([] { return af_ae_control.Get().ae_value == 321; }, deadline_after));
    // visiond ends the streams: each reports it (the uploads' end is seen with a real visiond
    // killed, in the program's own test).
    visiond_.cut_all();
    for (const char* line : {"track init failed,retry!!\n", "af init failed,retry!!\n", "ae init failed,retry!!\n"})
      ASSERT_TRUE(testkit::WaitFor([&] { return out.count(line) >= 1; }, deadline_after)) << line;
  }
  // A stream that reopened while visiond was still listed (its 2 s pause can end before the
  // others have reported, on a busy machine) ends too, and finds visiond gone.
  visiond_.cut_all();
  const size_t crashed = out.count("ae: visiond program has been crashed\n");
  ASSERT_TRUE(
      testkit::WaitFor([&] { return out.count("ae: visiond program has been crashed\n") > crashed; }, deadline_after));
  EXPECT_TRUE(testkit::WaitFor([] { return !(af_ae_control.Get().lens_flags & ae_live_bit); }, deadline_after));
}

class Toggles : public ::testing::Test {
 protected:
  void SetUp() override {
    sensor_config = "/opt/bin/kvo/ipc/imx415.json";
    root_.write(sensor_config, R"([{"Src": "vin://imx415", "Detect": {"Enable": false}, "Track": {"Enable": false},
                                    "IspParams": "/opt/bin/kvo/ipc/isp/x.bin"}, {"Src": "copy://0"}])");
    // The camera service stand-in: notes that it ran, and ends after a moment so the wait shows.
    root_.write(camera_service_script, "#!/bin/sh\nsleep 0.2\necho ran >> \"$0.ran\"\n");
    chmod(root_.path(camera_service_script).c_str(), 0755);
  }
  void TearDown() override {
    reset_user_net();
    reset_wf_control();
    sensor_config = std::string(sensor_config_dir) + "imx415.json";
  }
  json_ptr config() { return GetJsonObject(sensor_config); }
  bool flag(const char* section) {
    json_ptr c = config();
    return cJSON_IsTrue(cJSON_GetObjectItem(cJSON_GetObjectItem(cJSON_GetArrayItem(c.get(), 0), section), "Enable"));
  }
  fresh_root root_;
};

TEST_F(Toggles, DetectionRewritesTheConfigurationAndRunsTheServiceScript) {
  EXPECT_FALSE(detec_ctrl_step()) << "nothing asked";
  detect_status.Update([](detect_status_t& d) {
    d.restart_request = 1;
    d.detect_request = 1;
  });
  EXPECT_TRUE(detec_ctrl_step());
  EXPECT_EQ(detect_status.Get().restart_request, 0);
  EXPECT_TRUE(flag("Detect"));
  EXPECT_TRUE(flag("Track"));
  EXPECT_EQ(root_.read(std::string(camera_service_script) + ".ran"), "ran\n") << "waited for";
  EXPECT_FALSE(root_.exists(sensor_config + ".new"));
  ASSERT_NE(config(), nullptr);
  EXPECT_EQ(cJSON_GetArraySize(config().get()), 2);

  detect_status.Update([](detect_status_t& d) {
    d.restart_request = 1;
    d.detect_request = 0;
  });
  EXPECT_TRUE(detec_ctrl_step());
  EXPECT_FALSE(flag("Detect"));
  EXPECT_EQ(root_.read(std::string(camera_service_script) + ".ran"), "ran\nran\n");
}

// The service script may restart programs in the background, which keep its output open, and
// need not start with "#!": the toggle runs it through the shell and waits for the script alone.
TEST_F(Toggles, TheServiceScriptRunsThroughTheShellAndIsWaitedForAlone) {
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"background", "#!/bin/sh\nsleep 30 &\necho $! > \"$0.pid\"\necho ran >> \"$0.ran\"\n"},
      {"no #! line", "sleep 30 &\necho $! > \"$0.pid\"\necho ran >> \"$0.ran\"\n"},
  };
  const std::string script = root_.path(camera_service_script);
  for (const auto& c : cases) {
    std::filesystem::remove(script + ".ran");
    root_.write(camera_service_script, c.text);
    chmod(script.c_str(), 0755);
    detect_status.Update([](detect_status_t& d) {
      d.restart_request = 1;
      d.detect_request = 1;
    });
    EXPECT_TRUE(detec_ctrl_step()) << c.name;
    EXPECT_EQ(root_.read(std::string(camera_service_script) + ".ran"), "ran\n") << c.name;
    // The toggle is back while the program the script left behind still runs.
    const pid_t background = pid_t(std::atol(root_.read(std::string(camera_service_script) + ".pid").c_str()));
    ASSERT_GT(background, 0) << c.name;
    EXPECT_EQ(kill(background, 0), 0) << c.name << ": the toggle waited for the background program";
    kill(background, SIGKILL);
  }
}

TEST_F(Toggles, TheIspProfileIsReplacedOnlyForAKnownChoice) {
  const struct {
    uint8_t wanted;
    const char* profile;
  } cases[] = {{3, "/opt/bin/kvo/ipc/isp/x.bin"}, {1, isp_default_profile}, {2, isp_overexposed_profile}};
  for (const auto& c : cases) {
    camera_status.Update([&](camera_status_t& s) {
      s.isp_request = 1;
      s.isp_wanted = c.wanted;
    });
    EXPECT_EQ(isp_ctrl_step(), c.wanted != 3);
    json_ptr j = config();
    EXPECT_STREQ(cJSON_GetObjectItem(cJSON_GetArrayItem(j.get(), 0), "IspParams")->valuestring, c.profile);
  }
}

TEST_F(Toggles, AMissingFileOrScriptLeavesTheStateUsable) {
  std::filesystem::remove(root_.path(camera_service_script));
  detect_status.Update([](detect_status_t& d) {
    d.restart_request = 1;
    d.detect_request = 1;
  });
  EXPECT_TRUE(detec_ctrl_step()) << "the file is written; the missing script is logged";
  EXPECT_TRUE(flag("Detect"));
  std::filesystem::remove(root_.path(sensor_config));
  detect_status.Update([](detect_status_t& d) { d.restart_request = 1; });
  EXPECT_FALSE(detec_ctrl_step());
  EXPECT_FALSE(root_.exists(sensor_config));
}

}  // namespace
