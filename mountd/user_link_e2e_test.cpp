// mountd itself against a Python peer of the user private protocol: the serial line on a
// pseudo-terminal (the peer holds the master), UDP and TCP inside a network namespace of their
// own (eth0 at 192.168.144.108/24), with a private PAYLOAD_ROOT tree and the virtual clock.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "mountd/test_root.h"

namespace {

constexpr auto run_timeout = std::chrono::seconds(150);

const char* const net_setup =
    "ip link add eth0 type veth peer name peer0 && ip addr add 192.168.144.108/24 dev eth0 && "
    "ip link set lo up && ip link set peer0 up && ip link set eth0 up && ip route add default via 192.168.144.1";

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

bool namespaces_permitted() {
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_RDWR);
    dup2(null, 1);
    dup2(null, 2);
    execlp("unshare", "unshare", "-rn", "sh", "-c", "ip link add eth0 type veth peer name peer0", nullptr);
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class UserLinkE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    root_.write("/proc/ax_proc/uid", "ax uid: 0x0123456789abcdef\n");
    root_.write("/sys/class/thermal/thermal_zone0/temp", "48250\n");
    root_.write("/opt/bin/kvo/kvo_config.json", R"({"Cameratype": 31, "Maxdigital": 8})");
    root_.write("/opt/bin/kvo/ipc/imx415.json", R"([{"Src": "vin://imx415", "Track": {"Enable": true}}])");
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

  // Starts mountd in the background and the peer in the foreground of one namespaced shell;
  // returns the peer's exit status, -1 on a time-out.
  int run_peer() {
    const std::string mountd_out = root_.path("/mountd_out.txt"), mountd_err = root_.path("/mountd_err.txt");
    peer_out_ = root_.path("/peer_out.txt");
    const std::string script = std::string(net_setup) + " && { \"$0\" 3>&- >\"$2\" 2>\"$3\" & } && exec python3 \"$1\"";
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      // The peer's serial line on descriptor 3, open across exec.
      if (master_ != 3) dup2(master_, 3);
      fcntl(3, F_SETFD, 0);
      int out = open(peer_out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int null = open("/dev/null", O_RDONLY);
      dup2(null, 0);
      dup2(out, 1);
      dup2(out, 2);
      setenv("PAYLOAD_ROOT", root_.dir().c_str(), 1);
      setenv("PAYLOAD_CLOCK", "virtual", 1);
      execlp("unshare", "unshare", "-rn", "sh", "-c", script.c_str(), MOUNTD_PROGRAM, USER_PEER_SCRIPT,
             mountd_out.c_str(), mountd_err.c_str(), nullptr);
      _exit(127);
    }
    setpgid(pid_, pid_);
    const auto deadline = std::chrono::steady_clock::now() + run_timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        // The peer has ended; mountd runs on in the group until killed.
        kill(-pid_, SIGKILL);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return -1;
  }

  test_root root_;
  int master_ = -1;
  pid_t pid_ = -1;
  std::string peer_out_;
};

TEST_F(UserLinkE2e, APythonPeerIsAnsweredOnTheSerialLineOverUdpAndOverTcp) {
  if (!namespaces_permitted()) GTEST_SKIP() << "network namespaces are not permitted here";
  const int status = run_peer();
  const std::string peer = read_file(peer_out_);
  const std::string out = root_.read("/mountd_out.txt");
  const std::string err = root_.read("/mountd_err.txt");
  ASSERT_EQ(status, 0) << peer << "\n--- mountd:\n" << out << err;
  EXPECT_NE(peer.find("done, 0 failed"), std::string::npos) << peer;

  EXPECT_NE(out.find("ctrl usart init success!\n"), std::string::npos) << out;
  EXPECT_NE(out.find("net control init succeed\n"), std::string::npos) << out;
  // Command 3 twice centres once; after the 60-byte frame it centres again.
  EXPECT_EQ(count_of(out, "mid:7\n"), 2u) << out;
  // Command 23 runs each time it comes; the swapped box is refused.
  EXPECT_EQ(count_of(out, "track:0.500000 0.500000 512 144\n"), 2u) << out;
  EXPECT_NE(err.find("corners swapped"), std::string::npos) << err;
  // Zoom to value: without a lens the largest zoom is Maxdigital.
  EXPECT_NE(out.find("usart user set:10 27 10000||8.0 8.0||1 8.00\n"), std::string::npos) << out;
  EXPECT_NE(out.find("usart user set:e7 ff -25||8.0 2.5||1 2.50\n"), std::string::npos) << out;
  // Bitrate 1023 is refused, 4096 accepted.
  EXPECT_NE(out.find("set:0 0||1023 0 0||01 00\n"), std::string::npos) << out;
  EXPECT_NE(out.find("set:0 1||4096 0 0||01 01\n"), std::string::npos) << out;
  EXPECT_NE(out.find("recv_tcp:"), std::string::npos) << out;
}

}  // namespace
