/*
 * Carries frames both ways over one serial line. Senders on different threads build a frame and
 * write it whole under one lock, taking the descriptor from an atomic. The receive loop reads
 * small chunks, feeds them to a frame parser and passes each completed payload to the receiver
 * that its port has in the table. The table must be set before the loop starts, because starting
 * the threads and resetting the parsers do nothing while it is null. The start publishes the
 * descriptor before it sends the first frame, and the dependent threads follow after that.
 */
#include "mountd/mux/link.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "common/device_file.h"
#include "common/log.h"
#include "common/serial_port.h"
#include "common/settings.h"
#include "common/sleep.h"
#include "mountd/core/payload.h"
#include "mountd/core/threads.h"

namespace mountd::mux {

using namespace core;

std::atomic<int> usart_user_fd{-1};
std::atomic<int> mux_write_timeout_ms{100};

namespace {

using steady = std::chrono::steady_clock;

// The send lock: one complete frame at a time on the line.
std::mutex g_send_mutex;

// Failure log state of the send path, guarded by g_send_mutex.
struct send_failures_t {
  uint64_t count = 0;
  uint64_t since_log = 0;
  steady::time_point last_log{};
} g_send_failures;

constexpr auto failure_log_interval = std::chrono::seconds(1);

// The caller holds g_send_mutex.
void note_send_failure(size_t length, int err) {
  ++g_send_failures.count;
  ++g_send_failures.since_log;
  const auto now = steady::now();
  // The first failure is logged whatever the clock says, as last_log holds no real time yet.
  // Failures at 0, 0.4 and 1.1 s give two lines, the second reporting 3 in all.
  if (g_send_failures.count > 1 && now - g_send_failures.last_log < failure_log_interval) return;
  LOGF("serial: a %zu-byte frame could not be written (%s), %llu failed in all; the line goes on", length,
       strerror(err), static_cast<unsigned long long>(g_send_failures.count));
  g_send_failures.last_log = now;
  g_send_failures.since_log = 0;
}

// Writes all bytes to a non-blocking descriptor, waiting for room until the deadline.
int write_whole(int fd, const uint8_t* data, size_t length, steady::time_point deadline) {
  // The deadline is a fixed point in time, so partial writes do not extend it.
  size_t done = 0;
  while (done < length) {
    ssize_t n = write(fd, data + done, length - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return errno;
    // Rounds down to whole milliseconds, so less than 1 ms left counts as expired. The check below
    // also keeps a negative timeout from poll, which would wait without end.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now()).count();
    if (left <= 0) return ETIMEDOUT;
    pollfd p{fd, POLLOUT, 0};
    // A poll that times out is no error here: the loop tries one more write and then finds the
    // deadline passed.
    if (poll(&p, 1, static_cast<int>(left)) < 0 && errno != EINTR) return errno;
  }
  return 0;
}

// The table start-up hands over; null until then.
std::atomic<const line_table*> g_lines{nullptr};

constexpr int line_baud = 921600;

}  // namespace

int mux_send_date(const uint8_t* frame, size_t length) {
  std::lock_guard<std::mutex> lock(g_send_mutex);
  const int fd = usart_user_fd.load();
  // The time allowance starts once the lock is held. At 100 ms, a sender behind three others that
  // all time out can block for about 400 ms.
  int err =
      fd < 0 ? EBADF
             : write_whole(fd, frame, length, steady::now() + std::chrono::milliseconds(mux_write_timeout_ms.load()));
  if (err != 0) note_send_failure(length, err);
  return err;
}

int mux_send_payload(uint8_t port, uint8_t device, std::span<const uint8_t> payload) {
  std::array<uint8_t, mux_max_payload + mux_send_overhead> frame;
  const size_t n = mux_build_frame(port, device, payload, frame);
  // An oversized payload never reaches mux_send_date, so it is neither counted nor logged as a
  // send failure.
  if (n == 0) return EMSGSIZE;
  return mux_send_date(frame.data(), n);
}

int open_user_line(const char* device_path) { return common::OpenSerialPort(device_path, line_baud); }

void set_line_table(const line_table* table) { g_lines.store(table); }

void user_data_decode(const uint8_t* data, size_t length) {
  const line_table* lines = g_lines.load();
  if (!lines) return;
  for (const port0_parser& p : lines->port0) p.feed(data, length);
}

void mux_dispatch(uint8_t port, std::span<const uint8_t> payload) {
  const line_table* lines = g_lines.load();
  // The range check must come before the indexing below.
  if (!lines || port >= mux_port_count) return;
  const port_receiver& p = lines->ports[port];
  // The configured check is made for each payload, so a change in its answer takes effect without
  // a restart.
  if (!p.receive || (p.configured && !p.configured())) return;
  p.receive(payload.data(), payload.size());
}

bool user_usart_step(user_usart_t& link) {
  if (link.fd < 0) return false;
  uint8_t buf[usart_read_bytes];
  ssize_t n = read(link.fd, buf, sizeof buf);
  // End of file, an empty line and a read error look the same to the caller.
  if (n <= 0) return false;
  // A chunk may end inside a frame or complete several. The unfinished part stays in link.parser,
  // so every step needs the same link.
  link.parser.feed(std::span<const uint8_t>(buf, static_cast<size_t>(n)),
                   [](uint8_t port, std::span<const uint8_t> payload) { mux_dispatch(port, payload); });
  return true;
}

user_usart_t user_usart_start() {
  set_config.Update([](set_config_t& c) {
    c.pending = 0;
    c.change_flags = 0;
  });
  if (common::DeviceFileExists(usart_log_card)) {
    printf("create usart log\n");
    if (int err = common::WriteDeviceFile(usart_log_path, ""))
      LOGF("serial: cannot create %s: %s", usart_log_path, strerror(err));
  }
  user_status.Set({});
  user_usart_t link;
  link.fd = open_user_line(user_usart_path);
  if (link.fd < 0) {
    LOGF("serial: cannot open %s: %s", user_usart_path, strerror(errno));
    fprintf(stderr, "control usart init failed!\n");
  }
  // Must precede the start frame, which is sent through this descriptor. A failed open stores -1,
  // and sends then return EBADF.
  usart_user_fd.store(link.fd);

  const uint8_t zeros[start_frame_payload] = {};
  mux_send_payload(0, mux_device_user, zeros);
  printf("ctrl usart init success!\n");

  u2datalink_status.Set({});  // both links lost, the clock may be set twice
  sbus_status.Update([](sbus_status_t& s) {
    s.sbus_lost = 1;
    s.resync = 5;
  });
  // Runs before the caller's first read, so no payload of this link has reached the parsers yet.
  reset_user_data_decode();
  return link;
}

void start_usart_threads() {
  const line_table* lines = g_lines.load();
  if (!lines) return;
  for (const line_thread& t : lines->threads) {
    if (t.wanted && !t.wanted()) continue;
    // A thread that cannot be created is reported and the rest are still started.
    if (int rc = start_detached(t.name, t.fun))
      printf("%s create failed code %d\n", t.name, rc);
    else if (t.report_success)
      printf("%s create successfully\n", t.name);
  }
}

void user_usart_fun() {
  user_usart_t link = user_usart_start();
  start_usart_threads();
  bool woken = false;  // the last poll said the line is ready
  for (;;) {
    // Reads until nothing is left before it polls, so a steady stream costs no poll per chunk.
    if (user_usart_step(link)) {
      woken = false;
      continue;
    }
    // Ready but nothing to read (a hung-up line, a read error): wait instead of spinning.
    if (woken || link.fd < 0) {
      common::SleepMs(usart_idle_wait_ms);
      woken = false;
      continue;
    }
    pollfd p{link.fd, POLLIN, 0};
    // Also true when poll fails, so a repeated error leads to the sleep above.
    woken = poll(&p, 1, usart_idle_wait_ms) != 0;
  }
}

void reset_user_data_decode() {
  const line_table* lines = g_lines.load();
  if (!lines) return;
  for (const port0_parser& p : lines->port0)
    if (p.reset) p.reset();
}

}  // namespace mountd::mux
