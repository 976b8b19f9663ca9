// mountd itself driving the gimbal board stand-in: the program in its own network and time
// namespaces, its gimbal port a pseudo-terminal at $PAYLOAD_ROOT/dev/ttyS3.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include "common/child.h"
#include "mountd/test_root.h"

namespace {

using namespace std::chrono_literals;

// A child whose standard output is collected as it comes.
class program {
 public:
  program(const std::string& path, const std::vector<std::string>& args) { rc_ = child_.Spawn(path, args, out_); }
  ~program() {
    if (out_ >= 0) {
      child_.Signal(SIGKILL);
      child_.Wait();
      close(out_);
    }
  }
  bool started() const { return rc_ == 0; }
  // Reads until `count` occurrences of `needle` arrived or the deadline passed.
  bool wait_for(const std::string& needle, int count = 1, std::chrono::seconds limit = 30s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (occurrences(needle) < count) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0 || out_ < 0) return false;
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      ssize_t n = read(out_, buf, sizeof buf);
      if (n <= 0) return occurrences(needle) >= count;
      text_.append(buf, static_cast<size_t>(n));
    }
    return true;
  }
  // Ends it with `sig` and collects what it printed to the end.
  void stop(int sig) {
    if (out_ < 0) return;
    child_.Signal(sig);
    char buf[4096];
    for (ssize_t n; (n = read(out_, buf, sizeof buf)) > 0;) text_.append(buf, static_cast<size_t>(n));
    child_.Wait();
    close(out_);
    out_ = -1;
  }
  const std::string& text() const { return text_; }

 private:
  int occurrences(const std::string& needle) const {
    int n = 0;
    for (size_t at = text_.find(needle); at != std::string::npos; at = text_.find(needle, at + 1)) ++n;
    return n;
  }
  common::Child child_;
  int out_ = -1;
  int rc_ = -1;
  std::string text_;
};

double host_uptime() {
  double up = 0;
  std::ifstream("/proc/uptime") >> up;
  return up;
}

bool namespaces_permitted() {
  program probe("/usr/bin/unshare", {"-rn", "--time", "--boottime", "0", "true"});
  if (!probe.started()) return false;
  probe.wait_for("never", 1, 5s);
  return true;
}

TEST(GimbalE2e, MountdDrivesTheBoardFromItsFirstCycle) {
  test_root root;
  root.write("/proc/ax_proc/uid", "ax uid: 0x0123456789abcdef\n");
  root.write("/opt/bin/kvo/kvo_config.json", R"({"Gimbalchn": 3})");
  root.write("/opt/bin/kvo/zone_set", "0\n");
  root.mkdir("/dev");
  if (access("/usr/bin/unshare", X_OK) != 0 || !namespaces_permitted())
    GTEST_SKIP() << "network and time namespaces are not permitted here";

  program board(GIMBAL_BOARD_PROGRAM, {"--link", root.path("/dev/ttyS3"), "--verbose"});
  ASSERT_TRUE(board.wait_for("listening on")) << board.text();

  // A start 20 s after boot: the first run, so every axis is centred once.
  long offset = std::lround(20 - host_uptime());
  std::string env = "PAYLOAD_ROOT=" + root.dir();
  program mountd("/usr/bin/unshare", {"-rn", "--time", "--boottime", std::to_string(offset), "env", env,
                                      "PAYLOAD_CLOCK=virtual", MOUNTD_PROGRAM});
  ASSERT_TRUE(mountd.wait_for("gimbal usart init succeed!")) << mountd.text();
  ASSERT_TRUE(board.wait_for("frame ", 30)) << board.text();
  mountd.stop(SIGKILL);
  board.stop(SIGTERM);

  const std::string& t = board.text();
  size_t first = t.find("frame ");
  std::string line = t.substr(first, t.find('\n', first) - first);
  // Mode 0 at the first cycle: pitch rate, yaw follow, all axes asked to centre.
  EXPECT_NE(line.find("cmd{trig=0 value=4} aux{follow_sensitivity=24}"), std::string::npos) << line;
  EXPECT_NE(line.find("roll{go_zero=1 work_mode=1 op_type=0"), std::string::npos) << line;
  EXPECT_NE(line.find("pitch{go_zero=1 work_mode=1 op_type=1"), std::string::npos) << line;
  EXPECT_NE(line.find("yaw{go_zero=1 work_mode=0 op_type=1"), std::string::npos) << line;
  size_t summary = t.rfind("gimbal board:");
  ASSERT_NE(summary, std::string::npos) << t;
  EXPECT_NE(t.find(" 0 bad crc", summary), std::string::npos) << t.substr(summary);
  printf("%s", t.substr(summary).c_str());
}

}  // namespace
