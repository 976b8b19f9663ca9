// gimbal_board: the gimbal board on a pseudo-terminal. It takes command frames on the
// terminal, moves its three axes, and answers each good frame with a reply (or, with
// --period, at its own fixed rate). On SIGTERM or SIGINT it prints its counts and ends.
//
//   gimbal_board [--link PATH] [--rate DEG_S] [--period MS] [--fault N] [--inverted]
//                [--board-info N] [--calibration-result N] [--calibration-ms MS] [--pitch DEG]
//                [--verbose]
//
// --link makes PATH a symbolic link to the terminal (a test's $PAYLOAD_ROOT/dev/ttyS3).
// --pitch sets the camera's pitch at the start (earth frame, -90 looking straight down), which the
// board holds until a command moves it.
// The first line on standard output is "gimbal board: listening on <terminal>".
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/gimbal/board.h"
#include "platform/gimbal/command_parser.h"

namespace {

// The handler does nothing but set this flag, as volatile sig_atomic_t is a type a signal handler
// may write. The main loop tests it once per pass, and its poll waits at most 5 ms, so a stop is
// noticed quickly even on a silent line.
volatile sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

using Clock = std::chrono::steady_clock;

struct Options {
  std::string link;
  int period_ms = 0;  // 0: answer each good frame
  bool verbose = false;
  double pitch_cdeg = 0;  // camera pitch at the start
  gimbal_board::BoardConfig board;
};

// Accepts only a whole string that is a number within lo..hi; on failure `out` keeps its value.
// Base 0 lets the prefix choose the base, so 0x10 is 16 and 010 is 8. errno is cleared first
// because strtol sets it on overflow but does not reset it on success.
bool ParseInt(const char* s, long lo, long hi, long& out) {
  char* end = nullptr;
  errno = 0;
  long v = strtol(s, &end, 0);
  if (errno || end == s || *end || v < lo || v > hi) return false;
  out = v;
  return true;
}

int Usage(const char* msg) {
  fprintf(stderr, "gimbal_board: %s\n", msg);
  fprintf(stderr,
          "usage: gimbal_board [--link PATH] [--rate DEG_S] [--period MS] [--fault N] [--inverted]\n"
          "                    [--board-info N] [--calibration-result N] [--calibration-ms MS] [--pitch DEG]\n"
          "                    [--verbose]\n");
  return 2;
}

// Writes all of `data` to a non-blocking descriptor, going on after partial writes. A full
// terminal buffer or an interrupted call leads to a wait of up to 5 ms and another try. With 100
// tries at most, a peer that stops reading holds the caller for about half a second before this
// returns false, possibly with part of the data already sent.
bool WriteAll(int fd, const uint8_t* data, size_t size) {
  size_t done = 0;
  for (int tries = 0; done < size && tries < 100; ++tries) {
    ssize_t n = write(fd, data + done, size - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
      return false;
    } else {
      pollfd p{fd, POLLOUT, 0};
      poll(&p, 1, 5);
    }
  }
  return done == size;
}

}  // namespace

// Options come first, then the terminal, the link and the signal handlers, and only then the ready
// line. After that a single loop does everything: it reads bytes, feeds the parser, applies
// commands, moves the axes and sends replies. Bad options end with status 2, a failed setup with
// 1.
int main(int argc, char** argv) {
  Options opt;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Moves `i` on to the option's value, so the loop does not take that value for another option.
    // Gives null when the option is the last argument.
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    long v = 0;
    if (a == "--link") {
      const char* s = value();
      if (!s) return Usage("--link needs a path");
      opt.link = s;
    } else if (a == "--rate") {
      const char* s = value();
      if (!s || !ParseInt(s, 1, 1000, v)) return Usage("--rate takes 1..1000 degrees per second");
      opt.board.rate_deg_s = static_cast<double>(v);
    } else if (a == "--period") {
      const char* s = value();
      if (!s || !ParseInt(s, 0, 1000, v)) return Usage("--period takes 0..1000 ms");
      opt.period_ms = static_cast<int>(v);
    } else if (a == "--fault") {
      const char* s = value();
      if (!s || !ParseInt(s, 0, 255, v)) return Usage("--fault takes 0..255");
      opt.board.fault = static_cast<uint8_t>(v);
    } else if (a == "--board-info") {
      const char* s = value();
      if (!s || !ParseInt(s, 0, 255, v)) return Usage("--board-info takes 0..255");
      opt.board.board_info = static_cast<uint8_t>(v);
    } else if (a == "--calibration-result") {
      const char* s = value();
      if (!s || !ParseInt(s, 1, 7, v)) return Usage("--calibration-result takes 1..7");
      opt.board.calibration_result = static_cast<uint8_t>(v);
    } else if (a == "--calibration-ms") {
      const char* s = value();
      if (!s || !ParseInt(s, 0, 60000, v)) return Usage("--calibration-ms takes 0..60000");
      opt.board.calibration_s = static_cast<double>(v) / 1000.0;
    } else if (a == "--pitch") {
      const char* s = value();
      if (!s || !ParseInt(s, -90, 30, v)) return Usage("--pitch takes -90..30 degrees");
      // The board's angles are in hundredths of a degree: --pitch -90 becomes -9000.
      opt.pitch_cdeg = static_cast<double>(v) * 100.0;
    } else if (a == "--inverted") {
      opt.board.inverted = true;
    } else if (a == "--verbose") {
      opt.verbose = true;
    } else {
      return Usage(("unknown option " + a).c_str());
    }
  }

  // The master is non-blocking so that neither a read nor a stalled write can stop the loop, which
  // also has to keep the axes moving.
  int master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
    fprintf(stderr, "gimbal_board: cannot open a pseudo-terminal: %s\n", strerror(errno));
    return 1;
  }
  const char* slave_name = ptsname(master);
  if (!slave_name) {
    fprintf(stderr, "gimbal_board: no terminal name: %s\n", strerror(errno));
    return 1;
  }
  // ptsname returns a pointer to storage that a later call may overwrite, so the name is copied.
  const std::string slave_path = slave_name;
  // Holding the terminal open keeps the master readable while no controller has it open, and
  // lets the line be raw before the controller comes (no echo of replies back to us).
  int slave = open(slave_path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave < 0) {
    fprintf(stderr, "gimbal_board: cannot open %s: %s\n", slave_path.c_str(), strerror(errno));
    return 1;
  }
  termios tio{};
  tcgetattr(slave, &tio);
  cfmakeraw(&tio);
  cfsetispeed(&tio, B115200);
  cfsetospeed(&tio, B115200);
  tcsetattr(slave, TCSANOW, &tio);

  if (!opt.link.empty()) {
    // symlink fails when the path already exists, so a link left by an earlier run is removed
    // first. A missing path is no error here.
    unlink(opt.link.c_str());
    if (symlink(slave_path.c_str(), opt.link.c_str()) != 0) {
      fprintf(stderr, "gimbal_board: cannot link %s: %s\n", opt.link.c_str(), strerror(errno));
      return 1;
    }
  }

  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);

  // Printed only once the terminal is raw and the link exists, so a program waiting for this line
  // can open either at once. The flush matters when standard output is a pipe, which is buffered
  // in blocks.
  printf("gimbal board: listening on %s\n", slave_path.c_str());
  fflush(stdout);

  gimbal_board::Board board;
  board.config = opt.board;
  board.angle[gbc::kPitch] = opt.pitch_cdeg;
  gimbal_board::CommandParser parser;
  gbc::PktTx cmd;
  uint64_t replies = 0, write_failures = 0;
  double sum_period_ms = 0, max_period_ms = 0;
  // A last_frame equal to the clock's epoch means that no good frame has come yet.
  Clock::time_point last_frame{}, last_advance = Clock::now(), next_reply = Clock::now();

  // Moves the board by the time since the previous call. It runs before each command is applied,
  // so the time already passed is spent under the old command. Several frames from one read share
  // the same `now`, so after the first of them the elapsed time is zero.
  auto advance = [&](Clock::time_point now) {
    gimbal_board::BoardAdvance(board, std::chrono::duration<double>(now - last_advance).count());
    last_advance = now;
  };
  auto reply = [&]() {
    gimbal_board::Reply r = gimbal_board::BoardReply(board);
    if (WriteAll(master, r.data(), r.size()))
      ++replies;
    else
      ++write_failures;
  };

  while (!g_stop) {
    pollfd p{master, POLLIN, 0};
    int wait_ms = 5;
    if (opt.period_ms > 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next_reply - Clock::now()).count();
      // An overdue reply makes `left` negative, which poll would take as an endless wait, so it is
      // clamped to 0. The upper bound of 5 ms keeps the axes moving and the stop flag checked
      // during long periods.
      wait_ms = static_cast<int>(std::clamp<long long>(left, 0, 5));
    }
    int rc = poll(&p, 1, wait_ms);
    Clock::time_point now = Clock::now();
    if (rc > 0 && (p.revents & POLLIN)) {
      uint8_t buf[256];
      ssize_t n = read(master, buf, sizeof buf);
      for (ssize_t i = 0; i < n; ++i) {
        // A read may end in the middle of a frame or hold several; the parser keeps its place
        // between reads.
        if (!parser.Feed(buf[i], cmd)) continue;
        advance(now);
        gimbal_board::BoardCommand(board, cmd);
        if (last_frame != Clock::time_point{}) {
          double ms = std::chrono::duration<double, std::milli>(now - last_frame).count();
          sum_period_ms += ms;
          max_period_ms = std::max(max_period_ms, ms);
        }
        last_frame = now;
        if (opt.verbose) printf("frame %s\n", cmd.String().c_str());
        if (opt.period_ms == 0) reply();
      }
    }
    advance(now);
    if (opt.period_ms > 0 && now >= next_reply) {
      reply();
      // Counting from the planned time rather than from `now` keeps small delays from adding up:
      // with a 20 ms period, a reply due at 100 and sent at 103 is followed by one at 120. If the
      // loop stalled until 130, 120 is already past, so the next is set to 150 instead of sending
      // a burst to catch up.
      next_reply += std::chrono::milliseconds(opt.period_ms);
      if (next_reply < now) next_reply = now + std::chrono::milliseconds(opt.period_ms);
    }
  }

  const gimbal_board::ParserCounts& c = parser.counts();
  // N good frames have N - 1 gaps between them, so 5 frames give 4 periods to average; fewer than
  // two give none.
  double mean = c.good > 1 ? sum_period_ms / static_cast<double>(c.good - 1) : 0;
  printf(
      "gimbal board: %llu frames, %llu bad crc, %llu bytes skipped, %llu replies, %llu write failures, "
      "period mean %.2f ms max %.2f ms\n",
      static_cast<unsigned long long>(c.good), static_cast<unsigned long long>(c.bad_crc),
      static_cast<unsigned long long>(c.skipped), static_cast<unsigned long long>(replies),
      static_cast<unsigned long long>(write_failures), mean, max_period_ms);
  fflush(stdout);
  if (!opt.link.empty()) unlink(opt.link.c_str());
  close(slave);
  close(master);
  return 0;
}
