// mountd itself against a scripted visiond (a Python peer) in a network namespace of their own:
// the executor's requests on one kept-alive connection, the streams, the uploads one line about
// every 100 ms, the "has been crashed" lines while visiond is gone and the recovery when it is
// back. mountd runs on a private PAYLOAD_ROOT with the virtual clock.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "mountd/testing/e2e_run.h"
#include "mountd/testing/fresh_root.h"
#include "testing/namespaces.h"
#include "testing/run.h"
#include "testing/wait.h"

using namespace mountd::core;
using namespace mountd::testing;

namespace {

using clock_type = std::chrono::steady_clock;
// The mountd and peer processes take a while to come up on a loaded machine.
constexpr std::chrono::milliseconds wait_limit = std::chrono::seconds(40);
constexpr std::chrono::milliseconds wait_step{50};

// Keeps the scripted visiond running while DIR/down is absent; its command line does not name
// the peer, so only the peer itself counts as a listed visiond.
const char* const supervisor =
    "while [ ! -e \"$1/quit\" ]; do\n"
    "  [ -e \"$1/down\" ] || python3 \"$FAKE_VISIOND\" \"$1\" 8080 >>\"$1/fake.out\" 2>&1\n"
    "  sleep 0.1\n"
    "done\n";

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream s(text);
  for (std::string l; std::getline(s, l);) out.push_back(l);
  return out;
}

class CameraClientE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    write_payload_files(root_, {.kvo_config = R"({"Cameratype": 31, "Gimbalchn": 3, "Opticalenable": 1})",
                                .sources = R"([{"Src": "vin://imx415", "Track": {"Enable": true}}])"});
    root_.mkdir("/mnt/mmc");
    peer_dir_ = root_.dir() + "/peer";
    std::filesystem::create_directories(peer_dir_);
    std::ofstream(peer_dir_ + "/config.json") << R"([{"DigitalZoom": 1.0, "InfoOsd": true, "UpsideDown": false}])";
    std::ofstream(peer_dir_ + "/supervisor.sh") << supervisor;
  }
  void TearDown() override {
    std::ofstream(peer_dir_ + "/quit") << "";
    std::ofstream(peer_dir_ + "/down") << "";
    if (mountd_.pid() > 0) mountd_.Kill();
  }

  void start() {
    const std::string out = root_.dir() + "/stdout.txt";
    const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    std::string script = net_setup_with_loopback +
                         " && (sh \"$0\" \"$1\" &) && i=0 && "
                         // mountd after the peer listens, as on the payload after visiond; a peer
                         // that never does ends the run with status 1 after a minute
                         "while [ ! -e \"$1/fake.log\" ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i+1)); done && "
                         "[ -e \"$1/fake.log\" ] && exec \"$2\"";
    std::string error;
    ASSERT_TRUE(
        mountd_.Start({"unshare", "-rn", "sh", "-c", script, peer_dir_ + "/supervisor.sh", peer_dir_, MOUNTD_PROGRAM},
                      {.out = fd,
                       .err = fd,
                       .env = {{"PAYLOAD_ROOT", root_.dir()},
                               {"PAYLOAD_CLOCK", "virtual"},
                               {"PAYLOAD_NET_APPLY", "log"},
                               {"MOUNTD_VISIOND_URL", "127.0.0.1:8080/"},
                               {"MOUNTD_VISIOND_PROCESS", FAKE_VISIOND},
                               {"FAKE_VISIOND", FAKE_VISIOND}},
                       .ownProcessGroup = true},
                      &error))
        << error;
    close(fd);
  }
  std::string out() const { return read_file(root_.dir() + "/stdout.txt"); }
  std::string requests() const { return read_file(peer_dir_ + "/requests.log"); }
  // The upload lines of one path with their arrival times.
  std::vector<std::pair<double, std::string>> uploads(const std::string& path) const {
    std::vector<std::pair<double, std::string>> r;
    for (const std::string& l : lines_of(read_file(peer_dir_ + "/uploads.log"))) {
      std::stringstream s(l);
      std::string p, line;
      double t = 0;
      s >> p >> t >> line;
      if (p == path) r.emplace_back(t, line);
    }
    return r;
  }

  fresh_root root_;
  std::string peer_dir_;
  testkit::Process mountd_;
};

TEST_F(CameraClientE2e, DrivesTheScriptedVisiondSurvivesItsDeathAndReconnects) {
  if (!testkit::NamespacesPermitted({.loopback = true})) GTEST_SKIP() << "network namespaces are not permitted here";
  start();
  // The executor's idle poll: configuration, recording state, the two night-off requests.
  ASSERT_TRUE(testkit::WaitFor([&] { return count_of(requests(), "/set_night_mode?chn=0&night=false") >= 2; },
                               wait_limit, wait_step))
      << requests() << out();
  ASSERT_TRUE(testkit::WaitFor([&] { return count_of(requests(), "/is_recording?chn=0") >= 2; }, wait_limit, wait_step))
      << requests();
  ASSERT_TRUE(testkit::WaitFor([&] { return uploads("/upload_uavinfo").size() >= 12; }, wait_limit, wait_step))
      << out();
  ASSERT_TRUE(testkit::WaitFor([&] { return uploads("/upload_lens_info").size() >= 12; }, wait_limit, wait_step))
      << out();

  // Every one-shot request came over one connection; the streams and uploads each over their own.
  std::set<std::string> executor_ports;
  const std::string streamed[] = {"/register_", "/upload_"};
  for (const std::string& l : lines_of(requests())) {
    const std::string port = l.substr(0, l.find(' ')), path = l.substr(l.find(' ') + 1);
    if (path.rfind(streamed[0], 0) != 0 && path.rfind(streamed[1], 0) != 0) executor_ports.insert(port);
  }
  EXPECT_EQ(executor_ports.size(), 1u) << requests();
  for (const char* stream : {"/register_tracking?chn=0", "/register_report_af?chn=0&freq=15",
                             "/register_report_ae?chn=0&freq=10", "/upload_uavinfo", "/upload_lens_info?chn=0"})
    EXPECT_EQ(count_of(requests(), stream), 1u) << stream << "\n" << requests();

  // Uploads: no faster than one line per 100 ms, in their formats.
  for (const char* path : {"/upload_uavinfo", "/upload_lens_info"}) {
    const auto u = uploads(path);
    EXPECT_GE(u.back().first - u.front().first, 0.09 * double(u.size() - 1)) << path;
  }
  const std::string lens_line = uploads("/upload_lens_info")[0].second;
  EXPECT_EQ(lens_line.substr(lens_line.find(',')), ",1.0,1.0") << lens_line;
  EXPECT_EQ(count_of(uploads("/upload_uavinfo")[0].second, ","), 10u);

  // visiond dies: the streams and uploads end, then every thread says visiond is gone.
  const auto down_at = clock_type::now();
  std::ofstream(peer_dir_ + "/down") << "";
  for (const char* tag : {"track", "af", "ae", "osd", "lens"}) {
    const std::string line = std::string(tag) + ": visiond program has been crashed\n";
    ASSERT_TRUE(testkit::WaitFor([&] { return count_of(out(), line) >= 3; }, wait_limit, wait_step)) << line << out();
  }
  EXPECT_GE(clock_type::now() - down_at, std::chrono::milliseconds(4000 - 200)) << "2 s between the lines";
  const std::string o = out();
  EXPECT_GE(count_of(o, "track init failed,retry!!"), 1u);
  EXPECT_GE(count_of(o, "af init failed,retry!!"), 1u);
  EXPECT_GE(count_of(o, "ae init failed,retry!!"), 1u);
  EXPECT_GE(count_of(o, "retry osd init"), 1u);
  EXPECT_GE(count_of(o, "retry lens info init"), 1u);
  EXPECT_GE(count_of(o, "osd init curl_easy_perform() failed: "), 1u);

  // visiond returns: every stream and upload is opened again, and the executor goes on.
  const size_t nights_before = count_of(requests(), "/get_config?chn=-1");
  const size_t uav_before = uploads("/upload_uavinfo").size();
  std::filesystem::remove(peer_dir_ + "/down");
  for (const char* stream : {"/register_tracking?chn=0", "/register_report_af?chn=0&freq=15",
                             "/register_report_ae?chn=0&freq=10", "/upload_lens_info?chn=0"})
    ASSERT_TRUE(testkit::WaitFor([&] { return count_of(requests(), stream) >= 2; }, wait_limit, wait_step))
        << stream << "\n"
        << requests();
  ASSERT_TRUE(
      testkit::WaitFor([&] { return uploads("/upload_uavinfo").size() >= uav_before + 5; }, wait_limit, wait_step));
  ASSERT_TRUE(testkit::WaitFor([&] { return count_of(requests(), "/get_config?chn=-1") > nights_before; }, wait_limit,
                               wait_step));
  EXPECT_TRUE(mountd_.Running());
}

}  // namespace
