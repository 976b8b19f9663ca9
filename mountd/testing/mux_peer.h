// Test helper: the aircraft side of the mux line on a pseudo-terminal. The test holds the master;
// mountd's code opens the slave through PAYLOAD_ROOT's /dev/ttyS4. The peer cuts what mountd
// sends into frames (checking each CRC) and writes received-form frames back, both through the
// test kit's line framing. Used from one thread.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <filesystem>
#include <optional>
#include <vector>

#include "mountd/mux/link.h"
#include "mountd/startup.h"
#include "mountd/testing/fresh_root.h"
#include "testing/mux_line.h"
#include "testing/wait.h"

namespace mountd::testing {

// Frames in the send form (5A 3C), cut from what the aircraft side reads by the test kit's line
// reader; a stray byte or a bad CRC on the line fails the test. Used from one thread.
class mux_send_cutter {
 public:
  using bytes = std::vector<uint8_t>;
  struct frame {
    uint8_t port, device;  // port: byte 2 as sent, its bits 3-7 included
    bytes payload;
  };
  // Appends bytes and returns the frames they complete.
  std::vector<frame> take(const uint8_t* data, size_t n) {
    std::vector<frame> out;
    const uint64_t skipped = reader_.skipped(), bad = reader_.badCrc();
    reader_.Feed(std::span<const uint8_t>(data, n), [&](const testkit::MuxLineReader::Frame& f) {
      out.push_back({f.portByte, f.device, bytes(f.payload.begin(), f.payload.end())});
    });
    EXPECT_EQ(reader_.skipped(), skipped) << "stray bytes on the line";
    EXPECT_EQ(reader_.badCrc(), bad) << "a frame with a bad CRC on the line";
    return out;
  }
  // True between frames: no part of one is held.
  bool idle() const { return reader_.idle(); }

 private:
  testkit::MuxLineReader reader_;
};

// Opens a pseudo-terminal and links PAYLOAD_ROOT's /dev/ttyS4 to its slave; the master, -1 when
// it could not be had.
inline int open_mux_line_master(const fresh_root& root) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) return -1;
  if (grantpt(master) != 0 || unlockpt(master) != 0) {
    close(master);
    return -1;
  }
  root.mkdir("/dev");
  std::filesystem::create_symlink(ptsname(master), root.path(mux::user_usart_path));
  return master;
}

class mux_peer {
 public:
  using bytes = std::vector<uint8_t>;
  using frame = mux_send_cutter::frame;

  // Opens the pseudo-terminal and mountd's side of it (the send path writes there).
  explicit mux_peer(const fresh_root& root) {
    wire_mux_line();
    master_ = open_mux_line_master(root);
    EXPECT_GE(master_, 0);
    link_.fd = mux::open_user_line(mux::user_usart_path);
    EXPECT_GE(link_.fd, 0);
    mux::usart_user_fd.store(link_.fd);
    mux::mux_write_timeout_ms = 100;
  }
  ~mux_peer() {
    mux::usart_user_fd.store(-1);
    if (link_.fd >= 0) close(link_.fd);
    if (master_ >= 0) close(master_);
  }
  mux_peer(const mux_peer&) = delete;
  mux_peer& operator=(const mux_peer&) = delete;

  // The next frame mountd sent, or none within the deadline.
  std::optional<frame> next() {
    const bool came = testkit::WaitFor(
        [&] {
          pollfd p{master_, POLLIN, 0};
          while (frames_.empty() && poll(&p, 1, 0) > 0) {
            uint8_t buf[4096];
            const ssize_t n = read(master_, buf, sizeof buf);
            if (n <= 0) break;
            for (frame& f : cutter_.take(buf, static_cast<size_t>(n))) frames_.push_back(std::move(f));
          }
          return !frames_.empty();
        },
        std::chrono::seconds(20));
    if (!came) return std::nullopt;
    frame f = std::move(frames_.front());
    frames_.pop_front();
    return f;
  }

  // True when mountd has sent nothing that is waiting to be read.
  bool quiet() {
    pollfd p{master_, POLLIN, 0};
    return frames_.empty() && cutter_.idle() && poll(&p, 1, 0) == 0;
  }

  // Writes a payload to mountd in a mux frame of `port`, then runs the link's receive side until
  // the bytes are in (the receivers run on this thread, as they do on the link's).
  void send(uint8_t port, const bytes& payload) { send_raw(testkit::MuxLineFrame(port, payload)); }
  void send_raw(const bytes& b) {
    ASSERT_EQ(write(master_, b.data(), b.size()), static_cast<ssize_t>(b.size()));
    size_t want = b.size();
    testkit::WaitFor(
        [&] {
          pollfd p{link_.fd, POLLIN, 0};
          while (want > 0 && poll(&p, 1, 0) > 0) {
            uint8_t buf[mux::usart_read_bytes];
            const ssize_t n = read(link_.fd, buf, sizeof buf);
            if (n <= 0) break;
            want -= std::min(want, static_cast<size_t>(n));
            link_.parser.feed(std::span<const uint8_t>(buf, static_cast<size_t>(n)),
                              [](uint8_t port, std::span<const uint8_t> payload) { mux::mux_dispatch(port, payload); });
          }
          return want == 0;
        },
        std::chrono::seconds(20));
    ASSERT_EQ(want, 0u) << "mountd's side did not receive the bytes";
  }

 private:
  int master_ = -1;
  mux::user_usart_t link_;
  mux_send_cutter cutter_;
  std::deque<frame> frames_;
};

}  // namespace mountd::testing
