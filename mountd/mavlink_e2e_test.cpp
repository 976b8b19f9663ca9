// mountd itself against a flight controller written with node-mavlink (an independent MAVLink 2
// implementation): the serial line on a pseudo-terminal whose master the peer holds, the gimbal
// board stand-in on another, mountd in a network namespace of its own with the virtual clock.
// node-mavlink is installed from the npm registry into a folder of this test's own.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "common/child.h"
#include "mountd/test_root.h"

namespace {

using namespace std::chrono_literals;
constexpr auto run_timeout = 120s;

const char* const net_setup = "ip link set lo up";

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

size_t count_of(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Runs a program with its output into `log` (or nowhere); its exit status, -1 on a time-out.
int run_quiet(const std::vector<const char*>& argv, std::chrono::seconds limit, const char* log = "/dev/null",
              const char* cwd = nullptr) {
  pid_t pid = fork();
  if (pid == 0) {
    if (cwd && chdir(cwd) != 0) _exit(126);
    int null = open("/dev/null", O_RDWR);
    int out = open(log, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(null, 0);
    dup2(out, 1);
    dup2(out, 2);
    std::vector<char*> a;
    for (const char* s : argv) a.push_back(const_cast<char*>(s));
    a.push_back(nullptr);
    execvp(a[0], a.data());
    _exit(127);
  }
  const auto end = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) != pid) {
    if (std::chrono::steady_clock::now() > end) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(50ms);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// node-mavlink in the build tree's folder, installed once; false when it cannot be had.
bool node_mavlink_ready() {
  const std::string dir = MAVLINK_PEER_DIR;
  if (std::filesystem::exists(dir + "/node_modules/node-mavlink/package.json")) return true;
  if (run_quiet({"npm", "--version"}, 30s) != 0) return false;
  std::filesystem::create_directories(dir);
  // A package of its own, so npm installs here and not into a package found above.
  if (!std::filesystem::exists(dir + "/package.json"))
    std::ofstream(dir + "/package.json") << R"({"name": "mavlink-peer", "private": true})"
                                         << "\n";
  const std::string log = dir + "/npm-install.log";
  return run_quiet({"npm", "install", "--prefix", dir.c_str(), "--no-audit", "--no-fund", "node-mavlink"}, 300s,
                   log.c_str(), dir.c_str()) == 0 &&
         std::filesystem::exists(dir + "/node_modules/node-mavlink/package.json");
}

bool namespaces_permitted() { return run_quiet({"unshare", "-rn", "true"}, 10s) == 0; }

// The gimbal board stand-in, its output collected after it ends.
class board_program {
 public:
  explicit board_program(const std::string& link) {
    rc_ = child_.Spawn(GIMBAL_BOARD_PROGRAM, {"--link", link, "--verbose"}, out_);
  }
  ~board_program() { stop(); }
  bool wait_for(const std::string& needle, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (text_.find(needle) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0 || out_ < 0) return false;
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      if (!drain_once()) return false;
    }
    return true;
  }
  void stop() {
    if (out_ < 0) return;
    child_.Signal(SIGTERM);
    while (drain_once()) {
    }
    child_.Wait();
    close(out_);
    out_ = -1;
  }
  bool started() const { return rc_ == 0; }
  const std::string& text() const { return text_; }

 private:
  bool drain_once() {
    char buf[4096];
    const ssize_t n = read(out_, buf, sizeof buf);
    if (n <= 0) return false;
    text_.append(buf, static_cast<size_t>(n));
    return true;
  }
  common::Child child_;
  int out_ = -1;
  int rc_ = -1;
  std::string text_;
};

class MavlinkE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    root_.write("/proc/ax_proc/uid", "ax uid: 0x0123456789abcdef\n");
    root_.write("/opt/bin/kvo/kvo_config.json", R"({"Gimbalchn": 3})");
    root_.write("/opt/bin/kvo/zone_set", "0\n");
    root_.mkdir("/dev");
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master_, 0);
    ASSERT_EQ(grantpt(master_), 0);
    ASSERT_EQ(unlockpt(master_), 0);
    std::filesystem::create_symlink(ptsname(master_), root_.path("/dev/ttyS4"));
  }
  void TearDown() override {
    if (pid_ > 0) {
      kill(-pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) close(master_);
  }

  // mountd in the background and the peer in the foreground of one namespaced shell; returns the
  // peer's exit status, -1 on a time-out.
  int run_peer() {
    const std::string mountd_out = root_.path("/mountd_out.txt"), mountd_err = root_.path("/mountd_err.txt");
    peer_out_ = root_.path("/peer_out.txt");
    const std::string script = std::string(net_setup) + " && { \"$0\" 3>&- >\"$2\" 2>\"$3\" & } && exec node \"$1\"";
    const std::string node_path = std::string(MAVLINK_PEER_DIR) + "/node_modules";
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      if (master_ != 3) dup2(master_, 3);
      fcntl(3, F_SETFD, 0);
      int out = open(peer_out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int null = open("/dev/null", O_RDONLY);
      dup2(null, 0);
      dup2(out, 1);
      dup2(out, 2);
      setenv("PAYLOAD_ROOT", root_.dir().c_str(), 1);
      setenv("PAYLOAD_CLOCK", "virtual", 1);
      setenv("NODE_PATH", node_path.c_str(), 1);
      execlp("unshare", "unshare", "-rn", "sh", "-c", script.c_str(), MOUNTD_PROGRAM, MAVLINK_PEER_SCRIPT,
             mountd_out.c_str(), mountd_err.c_str(), nullptr);
      _exit(127);
    }
    setpgid(pid_, pid_);
    const auto deadline = std::chrono::steady_clock::now() + run_timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        kill(-pid_, SIGKILL);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(50ms);
    }
    return -1;
  }

  test_root root_;
  int master_ = -1;
  pid_t pid_ = -1;
  std::string peer_out_;
};

TEST_F(MavlinkE2e, AFlightControllerWrittenWithNodeMavlinkDrivesMountd) {
  if (!namespaces_permitted()) GTEST_SKIP() << "network namespaces are not permitted here";
  if (!node_mavlink_ready()) GTEST_SKIP() << "node-mavlink cannot be installed here (npm registry out of reach)";
  board_program board(root_.path("/dev/ttyS3"));
  ASSERT_TRUE(board.started());
  ASSERT_TRUE(board.wait_for("listening on", 30s)) << board.text();

  // The board prints a line per frame: keep its pipe drained while the peer runs.
  std::atomic<bool> running{true};
  std::thread drain([&] {
    while (running) board.wait_for("never printed", 1s);
  });
  const int status = run_peer();
  running = false;
  drain.join();
  board.stop();
  const std::string peer = read_file(peer_out_);
  const std::string out = root_.read("/mountd_out.txt");
  const std::string err = root_.read("/mountd_err.txt");
  ASSERT_EQ(status, 0) << peer << "\n--- mountd:\n" << out << err;
  EXPECT_NE(peer.find("done, 0 failed"), std::string::npos) << peer;

  // The interval requests as printed, and the clock: set at start and by the one good SYSTEM_TIME.
  EXPECT_NE(out.find("conf:286.000000 30000.000000"), std::string::npos) << out;
  EXPECT_EQ(count_of(err, "clock: virtual clock set to"), 2u) << err;
  EXPECT_NE(err.find("clock: virtual clock set to 1700000000"), std::string::npos) << err;
  // DO_MOUNT_CONTROL reached the gimbal frame: angle mode with the pitch target of 30 degrees.
  EXPECT_NE(board.text().find("pitch{go_zero=0 work_mode=1 op_type=0 op_value=3000}"), std::string::npos)
      << board.text().substr(board.text().size() > 3000 ? board.text().size() - 3000 : 0);
}

}  // namespace
