// mountd against the real visiond, both in one network namespace of their own (loopback only):
// the executor's idle poll answered 200 and parsed, the two night-off requests, the AF and AE
// reports coming in and the two uploads held open. mountd runs on a private PAYLOAD_ROOT with the
// virtual clock.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "mountd/core/e2e_run.h"
#include "mountd/core/test_root.h"
#include "testing/namespaces.h"
#include "testing/run.h"
#include "testing/wait.h"

namespace {

using clock_type = std::chrono::steady_clock;
// The mountd and peer processes take a while to come up on a loaded machine.
constexpr std::chrono::milliseconds wait_limit = std::chrono::seconds(60);
constexpr std::chrono::milliseconds wait_step{50};

constexpr const char* visiond_config = R"([
  {"Src": "vin://imx415?width=640&height=360", "Rtsp": false, "Type": "h264", "Bitrate": 1024, "RcMode": "cbr",
   "Framerate": 30, "Width": 640, "Height": 360, "InfoOsd": true, "DigitalZoom": 1},
  {"Src": "dummy://"}])";

// The number after `key` ("bytes_received:") in `line`, 0 when it is not there (ss leaves out a zero).
uint64_t ss_field(const std::string& line, const std::string& key) {
  const size_t at = line.find(" " + key);
  return at == std::string::npos ? 0 : std::stoull(line.substr(at + 1 + key.size()));
}

// mountd's connections to visiond's API that have sent one data segment (their request) and
// nothing since, as ss lists them in the namespace of process `pid`: bytes received by local
// address. These are the report streams; the executor asks again and again, the uploads send.
std::map<std::string, uint64_t> report_streams(pid_t pid, std::string& listing) {
  const testkit::RunResult r = testkit::Run({"nsenter", "-t", std::to_string(pid), "-U", "-n", "--preserve-credentials",
                                             "ss", "-tinpH", "state", "established", "dst", "127.0.0.1:18080"},
                                            std::chrono::seconds(30));
  listing = r.out + r.err;
  std::map<std::string, uint64_t> streams;
  std::istringstream in(r.out);
  std::string line, local;
  bool ours = false;
  while (std::getline(in, line)) {
    if (!line.empty() && line[0] != ' ' && line[0] != '\t') {
      std::istringstream cols(line);
      std::string recv_q, send_q;
      cols >> recv_q >> send_q >> local;
      ours = line.find("((\"mountd\"") != std::string::npos;
    } else if (ours && ss_field(line, "data_segs_out:") == 1) {
      streams[local] = ss_field(line, "bytes_received:");
    }
  }
  return streams;
}

TEST(CameraClientVisiond, TheRealVisiondAnswersTheExecutorAndKeepsTheStreamsOpen) {
  if (!testkit::NamespacesPermitted({.loopback = true})) GTEST_SKIP() << "network namespaces are not permitted here";
  test_root root;
  e2e::write_payload_files(
      root, {.kvo_config = R"({"Cameratype": 31, "Gimbalchn": 2, "Opticalenable": 1})", .sources = visiond_config});
  root.mkdir("/mnt/mmc");
  const std::string vdir = root.dir() + "/visiond";
  std::filesystem::create_directories(vdir + "/root/mnt/mmc");
  std::ofstream(vdir + "/streamserver.json") << R"({"listen": "127.0.0.1", "rtsp": {"enabled": false}})";

  // visiond reads the configuration mountd edits, as on the payload.
  testkit::Process visiond;
  const std::string script = "cd '" + vdir +
                             "' && ip link set lo up && export PAYLOAD_ROOT=\"$PWD/root\" "
                             "VISIOND_API_ADDR=127.0.0.1:18080 && exec '" VISIOND_PROGRAM "' -c '" +
                             root.path("/opt/bin/kvo/ipc/imx415.json") + "' >out.txt 2>err.txt";
  std::string error;
  ASSERT_TRUE(visiond.Start({"unshare", "-rn", "sh", "-c", script}, {.ownProcessGroup = true}, &error)) << error;
  ASSERT_TRUE(
      testkit::WaitFor([&] { return e2e::count_of(e2e::read_file(vdir + "/err.txt"), "camera control API on") > 0; },
                       wait_limit, wait_step))
      << e2e::read_file(vdir + "/err.txt");

  const std::string out_path = root.dir() + "/mountd.txt";
  const int fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  testkit::Process mountd;
  ASSERT_TRUE(mountd.Start(
      {"nsenter", "-t", std::to_string(visiond.pid()), "-U", "-n", "--preserve-credentials", MOUNTD_PROGRAM},
      {.out = fd,
       .err = fd,
       .env = {{"PAYLOAD_ROOT", root.dir()},
               {"PAYLOAD_CLOCK", "virtual"},
               {"PAYLOAD_NET_APPLY", "log"},
               {"MOUNTD_VISIOND_URL", "127.0.0.1:18080/"},
               {"MOUNTD_VISIOND_PROCESS", VISIOND_PROGRAM}},
       .ownProcessGroup = true},
      &error))
      << error;
  close(fd);
  auto out = [&] { return e2e::read_file(out_path); };

  ASSERT_TRUE(testkit::WaitFor(
      [&] { return e2e::count_of(out(), "trans:0 200 127.0.0.1:18080/set_night_mode?chn=0&night=false") >= 2; },
      wait_limit, wait_step))
      << out() << e2e::read_file(vdir + "/err.txt");
  // A few seconds of idle polling with the streams and uploads running.
  ASSERT_TRUE(
      testkit::WaitFor([&] { return e2e::count_of(out(), "trans:0 200 127.0.0.1:18080/get_config?chn=-1") >= 10; },
                       wait_limit, wait_step))
      << out();
  const std::string vlog = e2e::read_file(vdir + "/err.txt");
  EXPECT_EQ(e2e::count_of(vlog, "/upload_uavinfo: "), 0u) << "every UAV line parsed\n" << vlog;
  EXPECT_EQ(e2e::count_of(vlog, "/upload_lens_info: "), 0u) << "every lens line parsed\n" << vlog;
  EXPECT_EQ(e2e::count_of(out(), "recv get_config json fail"), 0u) << out();
  EXPECT_EQ(e2e::count_of(out(), "zoom json err"), 0u) << out();
  EXPECT_EQ(e2e::count_of(out(), "osd json err"), 0u) << out();
  EXPECT_GE(e2e::count_of(out(), "/is_recording?chn=0"), 1u) << out();
  // The uploads were opened once and are still open.
  for (const char* ended : {"retry osd init", "retry lens info init", "has been crashed"})
    EXPECT_EQ(e2e::count_of(out(), ended), 0u) << ended << "\n" << out() << e2e::read_file(vdir + "/err.txt");
  // The reports keep coming. visiond ends a report stream whose reader is not waiting when a
  // report is due, which a busy machine can make happen at any time; mountd then registers
  // again ("ae init failed,retry!!"). So: two streams that each brought reports in two looks
  // running, whatever ended before.
  std::map<std::string, int> growing;
  std::map<std::string, uint64_t> before;
  std::string listing;
  EXPECT_TRUE(testkit::WaitFor(
      [&] {
        const std::map<std::string, uint64_t> now = report_streams(visiond.pid(), listing);
        int flowing = 0;
        for (const auto& [local, received] : now) {
          const auto was = before.find(local);
          growing[local] = was != before.end() && received > was->second ? growing[local] + 1 : 0;
          if (growing[local] >= 2) ++flowing;
        }
        before = now;
        return flowing >= 2;
      },
      wait_limit, std::chrono::milliseconds(300)))
      << "mountd's report streams:\n"
      << listing << "\n"
      << out();
  EXPECT_TRUE(mountd.Running());
  EXPECT_TRUE(visiond.Running());
  mountd.Kill();
  visiond.Kill();
}

}  // namespace
