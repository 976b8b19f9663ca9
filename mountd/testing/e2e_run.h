// Helpers of mountd's end-to-end tests: the network the payload has in its own namespace
// (testkit::NamespacesPermitted says whether this machine lets a test make it), programs run as
// one process group with their output in files (usually unshare running a shell that becomes
// mountd, its peers beside it), programs whose output is read as it comes (the stand-in
// boards), and the fixture of a peer on mountd's serial line. Test code; each record is used
// from one thread.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/child.h"
#include "mountd/testing/fresh_root.h"
#include "testing/run.h"
#include "testing/wait.h"

namespace mountd::testing {

// The payload's network in a fresh network namespace: eth0 at 192.168.144.108/24 on a veth (its
// peer end up too), default route via .1.
inline const std::string net_setup =
    "ip link add eth0 type veth peer name peer0 && ip addr add 192.168.144.108/24 dev eth0 && "
    "ip link set peer0 up && ip link set eth0 up && ip route add default via 192.168.144.1";
// The same with the loopback up, for peers that meet mountd on 127.0.0.1.
inline const std::string net_setup_with_loopback = "ip link set lo up && " + net_setup;

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline size_t count_of(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Runs a program to its end with its output dropped: its exit status, -1 when it could not
// start, was killed or outlived `limit`.
inline int run_quietly(const std::vector<std::string>& argv, std::chrono::seconds limit = std::chrono::seconds(60)) {
  return testkit::Run(argv, limit).status;
}

// mountd's environment in a test's tree: PAYLOAD_ROOT `root`, the virtual clock, then `more`.
inline testkit::Environment payload_env(const std::string& root, testkit::Environment more = {}) {
  testkit::Environment env{{"PAYLOAD_ROOT", root}, {"PAYLOAD_CLOCK", "virtual"}};
  env.insert(env.end(), more.begin(), more.end());
  return env;
}

// The files a whole mountd reads on a payload, written into a test's tree.
struct payload_files {
  std::string kvo_config;  // /opt/bin/kvo/kvo_config.json
  std::string sources;     // /opt/bin/kvo/ipc/imx415.json, the sensor's source list; none when empty
  std::string zone = "0";  // /opt/bin/kvo/zone_set
  bool thermal = true;     // the board's temperature at 48.25 degrees
};
inline void write_payload_files(const testkit::PayloadRoot& root, const payload_files& f) {
  root.write("/proc/ax_proc/uid", "ax uid: 0x0123456789abcdef\n");
  if (f.thermal) root.write("/sys/class/thermal/thermal_zone0/temp", "48250\n");
  root.write("/opt/bin/kvo/kvo_config.json", f.kvo_config);
  if (!f.sources.empty()) root.write("/opt/bin/kvo/ipc/imx415.json", f.sources);
  root.write("/opt/bin/kvo/zone_set", f.zone + "\n");
}

// A program in a process group of its own, standard input from /dev/null, standard output and
// error into files. The whole group is killed when the record goes (or by kill), also after
// the program itself has ended: what it left running in the background goes with it.
class group_run {
 public:
  struct options {
    std::string out_path;  // standard output
    std::string err_path;  // standard error; empty: into the output's file
    testkit::Environment env;
    int fd3 = -1;  // given to the program as descriptor 3 (the master of a peer's serial line)
  };

  group_run(const std::vector<std::string>& argv, options o) : o_(std::move(o)) {
    if (o_.err_path.empty()) o_.err_path = o_.out_path;
    const int out = open(o_.out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int err =
        o_.err_path == o_.out_path ? out : open(o_.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    std::string error;
    testkit::ProcessOptions p{.out = out, .err = err, .env = o_.env, .ownProcessGroup = true};
    if (o_.fd3 >= 0) p.extra.push_back(o_.fd3);
    if (out >= 0 && err >= 0 && process_.Start(argv, p, &error)) {
      group_ = process_.pid();
    } else {
      ADD_FAILURE() << "not started: " << error;
    }
    if (err >= 0 && err != out) close(err);
    if (out >= 0) close(out);
  }
  ~group_run() { kill(); }
  group_run(const group_run&) = delete;
  group_run& operator=(const group_run&) = delete;

  std::string out() const { return read_file(o_.out_path); }
  std::string err() const { return read_file(o_.err_path); }

  // True once the program has ended.
  bool ended() { return !process_.Running(); }
  // Waits up to `limit` for the program's end: its exit status, -1 on a time-out or a signal.
  int wait_exit(std::chrono::milliseconds limit) {
    const std::optional<int> status = process_.Wait(limit);
    return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
  }
  // Waits until standard output holds `needle`, or the program ends, or `limit` passes.
  bool wait_for_output(const std::string& needle, std::chrono::milliseconds limit) {
    testkit::WaitFor([&] { return out().find(needle) != std::string::npos || ended(); }, limit,
                     std::chrono::milliseconds(50));
    return out().find(needle) != std::string::npos;
  }
  // Kills the group and reaps the program.
  void kill() {
    if (group_ > 0) ::kill(-group_, SIGKILL);
    group_ = -1;
    process_.Kill();
  }

 private:
  options o_;
  testkit::Process process_;
  pid_t group_ = -1;
};

// A program whose standard output is collected as it comes (a stand-in board that prints a line
// per frame). It is killed when the record goes unless stopped before.
class output_reader {
 public:
  output_reader(const std::string& path, const std::vector<std::string>& args) { rc_ = child_.Spawn(path, args, out_); }
  ~output_reader() {
    if (out_ < 0) return;
    child_.Signal(SIGKILL);
    child_.Wait();
    close(out_);
  }
  output_reader(const output_reader&) = delete;
  output_reader& operator=(const output_reader&) = delete;

  bool started() const { return rc_ == 0; }
  const std::string& text() const { return text_; }

  // Reads until `needle` stands `count` times in the output, the output ends, or `limit` passes.
  bool wait_for(const std::string& needle, int count = 1, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    auto enough = [&] { return count_of(text_, needle) >= static_cast<size_t>(count); };
    if (out_ < 0) return enough();
    testkit::WaitFor(
        [&] {
          pollfd p{out_, POLLIN, 0};
          while (!enough() && poll(&p, 1, 0) > 0) {
            if (!read_once()) return true;  // the output ended
          }
          return enough();
        },
        limit);
    return enough();
  }
  // Ends it with `sig` and collects what it printed up to its end.
  void stop(int sig) {
    if (out_ < 0) return;
    child_.Signal(sig);
    while (read_once()) {
    }
    child_.Wait();
    close(out_);
    out_ = -1;
  }

 private:
  bool read_once() {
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

// A peer on mountd's serial line /dev/ttyS4: a pseudo-terminal in a tree of the test's own whose
// master the peer holds. A test writes its payload files in its SetUp before calling this one's.
// The test's target names the program in MOUNTD_PROGRAM.
class SerialPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    master_ = root_.serialLine("/dev/ttyS4");
    ASSERT_GE(master_, 0);
  }
  void TearDown() override {
    if (master_ >= 0) close(master_);
  }

  // mountd in the background and `peer` (a program and its script) in the foreground of one
  // shell in a network namespace set up by `net`; returns the peer's exit status, -1 on a
  // time-out. mountd is killed with the shell's group. Its output lands in /mountd_out.txt and
  // /mountd_err.txt of the tree, the peer's in peer_out_.
  int run_peer(const std::string& net, const std::string& program, const std::string& script,
               std::chrono::seconds limit, testkit::Environment more = {}) {
    const std::string mountd_out = root_.path("/mountd_out.txt"), mountd_err = root_.path("/mountd_err.txt");
    peer_out_ = root_.path("/peer_out.txt");
    // The peer's serial line is descriptor 3, which mountd does not get.
    const std::string shell = net + " && { \"$0\" 3>&- >\"$2\" 2>\"$3\" & } && exec " + program + " \"$1\"";
    group_run run({"unshare", "-rn", "sh", "-c", shell, MOUNTD_PROGRAM, script, mountd_out, mountd_err},
                  {.out_path = peer_out_, .env = payload_env(root_.dir(), std::move(more)), .fd3 = master_});
    return run.wait_exit(limit);
  }

  fresh_root root_;
  int master_ = -1;
  std::string peer_out_;
};

}  // namespace mountd::testing
