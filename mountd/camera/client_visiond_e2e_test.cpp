// mountd against the real visiond, both in one network namespace of their own (loopback only):
// the executor's idle poll answered 200 and parsed, the two night-off requests, the AF and AE
// reports coming in and the two uploads held open; and a hundred restarts in place that leave
// both programs with the descriptors they had. mountd runs on a private PAYLOAD_ROOT with the
// virtual clock.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "mountd/testing/e2e_run.h"
#include "mountd/testing/fresh_root.h"
#include "testing/namespaces.h"
#include "testing/proc_counts.h"
#include "testing/run.h"
#include "testing/wait.h"
#include "testing/wf_frames.h"

using namespace mountd::core;
using namespace mountd::testing;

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

// visiond in a network namespace of its own (loopback only) on the configuration mountd edits,
// as on the payload, and mountd entering that namespace.
class CameraClientVisiond : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testkit::NamespacesPermitted({.loopback = true})) GTEST_SKIP() << "network namespaces are not permitted here";
    write_payload_files(
        root, {.kvo_config = R"({"Cameratype": 31, "Gimbalchn": 2, "Opticalenable": 1})", .sources = visiond_config});
    root.mkdir("/mnt/mmc");
    std::filesystem::create_directories(vdir + "/root/mnt/mmc");
    std::ofstream(vdir + "/streamserver.json") << R"({"listen": "127.0.0.1", "rtsp": {"enabled": false}})";

    const std::string script = "cd '" + vdir +
                               "' && ip link set lo up && export PAYLOAD_ROOT=\"$PWD/root\" "
                               "VISIOND_API_ADDR=127.0.0.1:18080 && exec '" VISIOND_PROGRAM "' -c '" +
                               root.path("/opt/bin/kvo/ipc/imx415.json") + "' >out.txt 2>err.txt";
    std::string error;
    ASSERT_TRUE(visiond.Start({"unshare", "-rn", "sh", "-c", script}, {.ownProcessGroup = true}, &error)) << error;
    ASSERT_TRUE(testkit::WaitFor([&] { return count_of(vlog(), "camera control API on") > 0; }, wait_limit, wait_step))
        << vlog();

    const int fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    const bool started = mountd.Start(inside({MOUNTD_PROGRAM}),
                                      {.out = fd,
                                       .err = fd,
                                       .env = {{"PAYLOAD_ROOT", root.dir()},
                                               {"PAYLOAD_CLOCK", "virtual"},
                                               {"PAYLOAD_NET_APPLY", "log"},
                                               {"MOUNTD_VISIOND_URL", "127.0.0.1:18080/"},
                                               {"MOUNTD_VISIOND_PROCESS", VISIOND_PROGRAM}},
                                       .ownProcessGroup = true},
                                      &error);
    close(fd);
    ASSERT_TRUE(started) << error;
  }
  void TearDown() override {
    mountd.Kill();
    visiond.Kill();
  }

  // `argv` run inside visiond's namespaces.
  std::vector<std::string> inside(std::vector<std::string> argv) const {
    std::vector<std::string> all = {"nsenter", "-t", std::to_string(visiond.pid()),
                                    "-U",      "-n", "--preserve-credentials"};
    all.insert(all.end(), argv.begin(), argv.end());
    return all;
  }
  std::string out() const { return read_file(out_path); }
  std::string vlog() const { return read_file(vdir + "/err.txt"); }

  fresh_root root;
  const std::string vdir = root.dir() + "/visiond";
  const std::string out_path = root.dir() + "/mountd.txt";
  testkit::Process visiond, mountd;
};

TEST_F(CameraClientVisiond, TheRealVisiondAnswersTheExecutorAndKeepsTheStreamsOpen) {
  ASSERT_TRUE(testkit::WaitFor(
      [&] { return count_of(out(), "trans:0 200 127.0.0.1:18080/set_night_mode?chn=0&night=false") >= 2; }, wait_limit,
      wait_step))
      << out() << vlog();
  // A few seconds of idle polling with the streams and uploads running.
  ASSERT_TRUE(testkit::WaitFor([&] { return count_of(out(), "trans:0 200 127.0.0.1:18080/get_config?chn=-1") >= 10; },
                               wait_limit, wait_step))
      << out();
  const std::string log = vlog();
  EXPECT_EQ(count_of(log, "/upload_uavinfo: "), 0u) << "every UAV line parsed\n" << log;
  EXPECT_EQ(count_of(log, "/upload_lens_info: "), 0u) << "every lens line parsed\n" << log;
  EXPECT_EQ(count_of(out(), "recv get_config json fail"), 0u) << out();
  EXPECT_EQ(count_of(out(), "zoom json err"), 0u) << out();
  EXPECT_EQ(count_of(out(), "osd json err"), 0u) << out();
  EXPECT_GE(count_of(out(), "/is_recording?chn=0"), 1u) << out();
  // The uploads were opened once and are still open.
  for (const char* ended : {"retry osd init", "retry lens info init", "has been crashed"})
    EXPECT_EQ(count_of(out(), ended), 0u) << ended << "\n" << out() << vlog();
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
}

// The counts of `pid` once they have held still for a while (`quiet` looks 100 ms apart), the
// highest seen meanwhile: a report stream that visiond ends and mountd opens again is gone for
// a moment, and a count read in that gap would be too low to come back to.
testkit::ProcessCounts settled_counts(pid_t pid, int quiet = 30) {
  testkit::ProcessCounts most{0, 0}, last{testkit::kAnyCount, testkit::kAnyCount};
  int same = 0;
  testkit::WaitFor(
      [&] {
        const testkit::ProcessCounts now = testkit::CountsOf(pid);
        same = now.fds == last.fds && now.tasks == last.tasks ? same + 1 : 0;
        last = now;
        most = {std::max(most.fds, now.fds), std::max(most.tasks, now.tasks)};
        return same >= quiet;
      },
      std::chrono::seconds(60), std::chrono::milliseconds(100));
  return most;
}

// A hundred restarts in place (network resets and network changes, taking turns) leave mountd
// with the descriptors and tasks it had, and visiond with the descriptors it had: every
// connection and socket pair of a run goes with it, and visiond lets go of its end.
TEST_F(CameraClientVisiond, AHundredRestartsInPlaceLeaveBothProgramsTheirDescriptors) {
  constexpr int restarts = 100;
  const std::string peer_dir = root.dir() + "/restarter";
  std::filesystem::create_directories(peer_dir);
  testkit::Process peer;
  const std::string peer_out = peer_dir + "/out.txt";
  const int fd = open(peer_out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  std::string error;
  const bool started =
      peer.Start(inside({"python3", WF_RESTARTER_SCRIPT, peer_dir, std::to_string(restarts),
                         testkit::Hex(wf::default_keys.key), testkit::Hex(wf::default_keys.iv), out_path}),
                 {.out = fd, .err = fd, .ownProcessGroup = true}, &error);
  close(fd);
  ASSERT_TRUE(started) << error;
  auto exists = [&](const char* name) { return std::filesystem::exists(peer_dir + "/" + name); };
  // The current run is up: its wf carrier answers (it comes last of the link threads), and the
  // executor has polled visiond three times since the run started, its streams and uploads open.
  auto all_up = [&] {
    return testkit::WaitFor(
        [&] {
          const std::string text = out();
          const size_t start = text.rfind("    sub version: ");
          return start != std::string::npos &&
                 count_of(text.substr(start), "trans:0 200 127.0.0.1:18080/get_config?chn=-1") >= 3;
        },
        wait_limit, wait_step);
  };
  ASSERT_TRUE(testkit::WaitFor([&] { return exists("ready") || exists("done"); }, std::chrono::seconds(120), wait_step))
      << read_file(peer_out) << out();
  ASSERT_TRUE(exists("ready")) << read_file(peer_out) << out();
  ASSERT_TRUE(all_up()) << out();
  const testkit::ProcessCounts mountd_before = settled_counts(mountd.pid());
  const testkit::ProcessCounts visiond_before = settled_counts(visiond.pid());
  std::printf("before: mountd %zu descriptors, %zu tasks; visiond %zu descriptors\n", mountd_before.fds,
              mountd_before.tasks, visiond_before.fds);

  std::ofstream(peer_dir + "/go") << "go\n";
  ASSERT_TRUE(testkit::WaitFor([&] { return exists("done"); }, std::chrono::seconds(restarts * 30), wait_step))
      << read_file(peer_out);
  EXPECT_EQ(read_file(peer_dir + "/done"), "restarts " + std::to_string(restarts) + "\n") << read_file(peer_out);
  EXPECT_EQ(count_of(out(), "config path:"), size_t(restarts + 1)) << "one start and a run per restart";
  ASSERT_TRUE(mountd.Running());

  // The last run up as the first was: mountd comes back to what it had, and visiond to what it
  // had once it has let go of what the runs before held. A leak of even one descriptor a
  // restart would stand a hundred above.
  ASSERT_TRUE(all_up()) << out();
  testkit::ProcessCounts mountd_after, visiond_after;
  EXPECT_TRUE(testkit::WaitForCountsBackTo(mountd.pid(), mountd_before, &mountd_after, std::chrono::seconds(60)))
      << "mountd: " << mountd_after.fds << " descriptors, " << mountd_after.tasks << " tasks";
  EXPECT_TRUE(testkit::WaitForCountsBackTo(visiond.pid(), {visiond_before.fds, testkit::kAnyCount}, &visiond_after,
                                           std::chrono::seconds(60)))
      << "visiond: " << visiond_after.fds << " descriptors";
  std::printf("after %d restarts: mountd %zu descriptors, %zu tasks; visiond %zu descriptors\n", restarts,
              mountd_after.fds, mountd_after.tasks, visiond_after.fds);
  peer.Kill();
}

}  // namespace
