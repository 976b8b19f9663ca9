// The zoom lens controller on a pseudo-terminal, for mountd's tests and the demo.
//
//   lens_emulator [--link PATH] [--steps N] [--speed STEPS_PER_S] [--start POS] [--hold-ms MS]
//                 [--log FILE]
//
// It prints "lens: pty <slave path>" once the terminal is ready, and with --link makes PATH a
// symbolic link to it (where mountd's PAYLOAD_ROOT puts /dev/ttyS3). With --log each command is
// logged as "rx <hex>" and each reply as "tx <hex>", one line each, written as they happen.
// It runs until killed.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/lens/lens_model.h"

namespace {

constexpr int poll_ms = 2;

int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

int usage() {
  fprintf(stderr,
          "usage: lens_emulator [--link PATH] [--steps N] [--speed STEPS_PER_S] [--start POS] [--hold-ms MS] "
          "[--log FILE]\n");
  return 2;
}

bool write_all(int fd, const std::vector<uint8_t>& b) {
  size_t done = 0;
  while (done < b.size()) {
    ssize_t n = write(fd, b.data() + done, b.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      pollfd p{fd, POLLOUT, 0};
      poll(&p, 1, 10);
      continue;
    }
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  lens_emu::config cfg;
  std::string link_path, log_path;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) return usage();
    const char* v = argv[++i];
    if (a == "--link")
      link_path = v;
    else if (a == "--log")
      log_path = v;
    else if (a == "--steps")
      cfg.max_steps = static_cast<uint32_t>(strtoul(v, nullptr, 10));
    else if (a == "--speed")
      cfg.speed_steps_s = strtod(v, nullptr);
    else if (a == "--start")
      cfg.start = static_cast<uint32_t>(strtoul(v, nullptr, 10));
    else if (a == "--hold-ms")
      cfg.hold_ms = atoi(v);
    else
      return usage();
  }

  int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
    perror("lens: pseudo-terminal");
    return 1;
  }
  const char* slave_name = ptsname(master);
  if (!slave_name) {
    perror("lens: ptsname");
    return 1;
  }
  const std::string slave = slave_name;
  // Keep the slave open ourselves: the master then never sees a hang-up while mountd reopens it,
  // and the line is raw before mountd sets it up.
  int keep = open(slave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (keep < 0) {
    perror("lens: open slave");
    return 1;
  }
  termios t{};
  tcgetattr(keep, &t);
  cfmakeraw(&t);
  cfsetispeed(&t, B9600);
  cfsetospeed(&t, B9600);
  tcsetattr(keep, TCSANOW, &t);
  fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);

  FILE* log = nullptr;
  if (!log_path.empty()) {
    log = fopen(log_path.c_str(), "a");
    if (!log) {
      perror("lens: log");
      return 1;
    }
    setvbuf(log, nullptr, _IOLBF, 0);
  }
  if (!link_path.empty()) {
    const std::string tmp = link_path + ".new";
    unlink(tmp.c_str());
    if (symlink(slave.c_str(), tmp.c_str()) != 0 || rename(tmp.c_str(), link_path.c_str()) != 0) {
      perror("lens: link");
      return 1;
    }
  }
  printf("lens: pty %s\n", slave.c_str());
  fflush(stdout);

  lens_emu::model m(cfg);
  uint8_t buf[256];
  for (;;) {
    pollfd p{master, POLLIN, 0};
    poll(&p, 1, poll_ms);
    const int64_t now = now_ms();
    lens_emu::advance(m, now);
    ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) continue;
    for (const lens_emu::exchange& e : lens_emu::receive(m, {buf, static_cast<size_t>(n)}, now)) {
      if (log) fprintf(log, "rx %s\n", lens_emu::hex(e.command).c_str());
      if (e.reply.empty()) continue;
      if (!write_all(master, e.reply)) {
        perror("lens: write");
        return 1;
      }
      if (log) fprintf(log, "tx %s\n", lens_emu::hex(e.reply).c_str());
    }
  }
}
