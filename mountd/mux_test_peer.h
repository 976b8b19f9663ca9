// Test helper: the aircraft side of the mux line on a pseudo-terminal. The test holds the master;
// mountd's code opens the slave through PAYLOAD_ROOT's /dev/ttyS4. The peer cuts what mountd
// sends into frames (checking each CRC) and writes received-form frames back. Used from one
// thread.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <vector>

#include "common/crc16.h"
#include "mountd/mux_link.h"
#include "mountd/test_root.h"

class mux_test_peer {
 public:
  using bytes = std::vector<uint8_t>;
  struct frame {
    uint8_t port, device;
    bytes payload;
  };

  // Opens the pseudo-terminal and mountd's side of it (the send path writes there).
  explicit mux_test_peer(const test_root& root) {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    EXPECT_GE(master_, 0);
    EXPECT_EQ(grantpt(master_), 0);
    EXPECT_EQ(unlockpt(master_), 0);
    root.mkdir("/dev");
    std::filesystem::create_symlink(ptsname(master_), root.path(user_usart_path));
    link_.fd = open_user_line(user_usart_path);
    EXPECT_GE(link_.fd, 0);
    usart_user_fd.store(link_.fd);
    mux_write_timeout_ms = 100;
  }
  ~mux_test_peer() {
    usart_user_fd.store(-1);
    if (link_.fd >= 0) close(link_.fd);
    if (master_ >= 0) close(master_);
  }
  mux_test_peer(const mux_test_peer&) = delete;
  mux_test_peer& operator=(const mux_test_peer&) = delete;

  // A frame in the form mountd receives (A5 C3).
  static bytes recv_frame(uint8_t port, const bytes& payload) {
    const size_t n = payload.size();
    bytes f(n + 6);
    f[0] = 0xA5;
    f[1] = 0xC3;
    f[2] = static_cast<uint8_t>((port & 7) | ((n & 3) << 6));
    f[3] = static_cast<uint8_t>(n >> 2);
    std::copy(payload.begin(), payload.end(), f.begin() + 4);
    const uint16_t crc = common::Crc16Xmodem(f.data(), n + 4);
    f[n + 4] = static_cast<uint8_t>(crc >> 8);
    f[n + 5] = static_cast<uint8_t>(crc);
    return f;
  }

  // The next frame mountd sent, or none within the deadline.
  std::optional<frame> next() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      if (auto f = cut()) return f;
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      pollfd p{master_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      uint8_t buf[4096];
      const ssize_t n = read(master_, buf, sizeof buf);
      if (n > 0) buf_.insert(buf_.end(), buf, buf + n);
    }
  }

  // True when mountd has sent nothing that is waiting to be read.
  bool quiet() {
    pollfd p{master_, POLLIN, 0};
    return buf_.empty() && poll(&p, 1, 0) == 0;
  }

  // Writes a payload to mountd in a mux frame of `port`, then runs the link's receive side until
  // the bytes are in (the receivers run on this thread, as they do on the link's).
  void send(uint8_t port, const bytes& payload) { send_raw(recv_frame(port, payload)); }
  void send_raw(const bytes& b) {
    ASSERT_EQ(write(master_, b.data(), b.size()), static_cast<ssize_t>(b.size()));
    size_t want = b.size();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (want > 0 && std::chrono::steady_clock::now() < deadline) {
      pollfd p{link_.fd, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      uint8_t buf[usart_read_bytes];
      const ssize_t n = read(link_.fd, buf, sizeof buf);
      if (n <= 0) continue;
      want -= std::min(want, static_cast<size_t>(n));
      link_.parser.feed(std::span<const uint8_t>(buf, static_cast<size_t>(n)),
                        [](uint8_t port, std::span<const uint8_t> payload) { mux_dispatch(port, payload); });
    }
    ASSERT_EQ(want, 0u) << "mountd's side did not receive the bytes";
  }

 private:
  std::optional<frame> cut() {
    while (!buf_.empty() && (buf_.size() < 2 || buf_[0] != 0x5A || buf_[1] != 0x3C)) {
      if (buf_.size() < 2 && buf_[0] == 0x5A) return std::nullopt;
      ADD_FAILURE() << "stray byte " << int{buf_[0]} << " on the line";
      buf_.erase(buf_.begin());
    }
    if (buf_.size() < 6) return std::nullopt;
    const size_t len = (buf_[4] >> 6) | (static_cast<size_t>(buf_[5]) << 2);
    if (buf_.size() < len + 8) return std::nullopt;
    EXPECT_EQ(common::Crc16Xmodem(buf_.data(), len + 8), 0);
    frame f{buf_[2], buf_[3], bytes(buf_.begin() + 6, buf_.begin() + 6 + len)};
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<long>(len + 8));
    return f;
  }

  int master_ = -1;
  user_usart_t link_;
  bytes buf_;
};
