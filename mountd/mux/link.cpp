#include "mountd/mux/link.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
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
#include "mountd/ext_tracker/link.h"
#include "mountd/mavlink/link.h"
#include "mountd/rangefinder/link.h"
#include "mountd/sbus/link.h"
#include "mountd/user/frame.h"
#include "mountd/user/protocol.h"
#include "mountd/wf/twin.h"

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

void note_send_failure(size_t length, int err) {
  ++g_send_failures.count;
  ++g_send_failures.since_log;
  const auto now = steady::now();
  if (g_send_failures.count > 1 && now - g_send_failures.last_log < failure_log_interval) return;
  LOGF("serial: a %zu-byte frame could not be written (%s), %llu failed in all; the line goes on", length,
       strerror(err), static_cast<unsigned long long>(g_send_failures.count));
  g_send_failures.last_log = now;
  g_send_failures.since_log = 0;
}

// Writes all bytes to a non-blocking descriptor, waiting for room until the deadline.
int write_whole(int fd, const uint8_t* data, size_t length, steady::time_point deadline) {
  size_t done = 0;
  while (done < length) {
    ssize_t n = write(fd, data + done, length - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return errno;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now()).count();
    if (left <= 0) return ETIMEDOUT;
    pollfd p{fd, POLLOUT, 0};
    if (poll(&p, 1, static_cast<int>(left)) < 0 && errno != EINTR) return errno;
  }
  return 0;
}

// Port-0 parser state of user_data_decode; the link's thread only.
user_frame_parser g_port0_user;

void user_private_port0(const uint8_t* data, size_t length) {
  std::span<const uint8_t> rest(data, length);
  while (!rest.empty()) {
    user_feed r;
    rest = rest.subspan(g_port0_user.feed_some(rest, r));
    if (r != user_feed::frame) continue;
    const auto f = g_port0_user.frame();
    user_private_control(f.data(), f.size());
  }
}

// A parser of port-0 payloads. Each sees every byte; the others ignore what is not theirs.
struct port0_parser {
  const char* name;
  void (*feed)(const uint8_t* data, size_t length);  // null until the link is built
};

const port0_parser port0_parsers[] = {
    {"user private", user_private_port0},
    {"mavlink", mavlink_port0},  // MAVLink frame parser of channel 0, then mavlink_control
    {"wf twin", usart_wf_check},
};

bool external_tracker_on() {
  return camera_status.Read([](const camera_status_t& s) { return s.ext_track == 1; });
}
bool external_tracker_configured() {
  return camera_status.Read([](const camera_status_t& s) { return s.ext_track != 0; });
}
bool rangefinder_on() {
  return dis_status.Read([](const dis_status_t& d) { return d.dis_present != 0; });
}

// Receivers of the mux ports; payloads of a port without a receiver, or whose device is not
// configured, are dropped. Ports 4-7 have none.
struct mux_port {
  const char* name;
  void (*receive)(const uint8_t* data, size_t length);  // null until the link is built
  bool (*configured)();                                 // null: always
};

constexpr size_t mux_port_count = 8;
const mux_port mux_ports[mux_port_count] = {
    {"user", user_data_decode, nullptr},
    {"external tracker", ex_track_recv_decode, external_tracker_on},
    {"rangefinder", dis_data_process, rangefinder_on},
    {"sbus", sbus_data_decode, nullptr},
    {"port 4", nullptr, nullptr},
    {"port 5", nullptr, nullptr},
    {"port 6", nullptr, nullptr},
    {"port 7", nullptr, nullptr},
};

// Threads that hang off the link, started after the line is open.
struct usart_thread {
  const char* name;
  void (*fun)();        // null until the link is built: the entry is skipped
  bool (*wanted)();     // null: always
  bool report_success;  // prints "<name> create successfully"
};

const usart_thread usart_threads[] = {
    {"mavlink_setting_fun", mavlink_setting_fun, nullptr, false},
    {"dis_fun", dis_fun, rangefinder_on, true},
    {"ex_track_fun", ex_track_fun, external_tracker_configured, true},
};

void* run_usart_thread(void* arg) {
  const usart_thread* t = static_cast<const usart_thread*>(arg);
  char name[16];
  snprintf(name, sizeof name, "%s", t->name);
  pthread_setname_np(pthread_self(), name);
  t->fun();
  return nullptr;
}

constexpr int line_baud = 921600;

}  // namespace

int mux_send_date(const uint8_t* frame, size_t length) {
  std::lock_guard<std::mutex> lock(g_send_mutex);
  const int fd = usart_user_fd.load();
  int err =
      fd < 0 ? EBADF
             : write_whole(fd, frame, length, steady::now() + std::chrono::milliseconds(mux_write_timeout_ms.load()));
  if (err != 0) note_send_failure(length, err);
  return err;
}

int mux_send_payload(uint8_t port, uint8_t device, std::span<const uint8_t> payload) {
  std::array<uint8_t, mux_max_payload + mux_send_overhead> frame;
  const size_t n = mux_build_frame(port, device, payload, frame);
  if (n == 0) return EMSGSIZE;
  return mux_send_date(frame.data(), n);
}

int open_user_line(const char* device_path) { return common::OpenSerialPort(device_path, line_baud); }

void user_data_decode(const uint8_t* data, size_t length) {
  for (const port0_parser& p : port0_parsers)
    if (p.feed) p.feed(data, length);
}

void mux_dispatch(uint8_t port, std::span<const uint8_t> payload) {
  if (port >= mux_port_count) return;
  const mux_port& p = mux_ports[port];
  if (!p.receive || (p.configured && !p.configured())) return;
  p.receive(payload.data(), payload.size());
}

bool user_usart_step(user_usart_t& link) {
  if (link.fd < 0) return false;
  uint8_t buf[usart_read_bytes];
  ssize_t n = read(link.fd, buf, sizeof buf);
  if (n <= 0) return false;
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
  usart_user_fd.store(link.fd);

  const uint8_t zeros[start_frame_payload] = {};
  mux_send_payload(0, mux_device_user, zeros);
  printf("ctrl usart init success!\n");

  u2datalink_status.Set({});  // both links lost, the clock may be set twice
  sbus_status.Update([](sbus_status_t& s) {
    s.sbus_lost = 1;
    s.resync = 5;
  });
  reset_user_data_decode();
  return link;
}

void start_usart_threads() {
  for (const usart_thread& t : usart_threads) {
    if (t.wanted && !t.wanted()) continue;
    if (!t.fun) continue;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t id;
    int rc = pthread_create(&id, &attr, run_usart_thread, const_cast<usart_thread*>(&t));
    pthread_attr_destroy(&attr);
    if (rc != 0)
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
    woken = poll(&p, 1, usart_idle_wait_ms) != 0;
  }
}

void reset_user_data_decode() {
  g_port0_user = user_frame_parser{};
  reset_wf_twin();
}
