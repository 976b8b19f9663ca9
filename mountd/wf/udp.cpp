#include "mountd/wf/udp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "common/device_file.h"
#include "common/log.h"
#include "common/settings.h"
#include "common/sleep.h"
#include "mountd/core/payload.h"
#include "mountd/wf/broadcast.h"
#include "mountd/wf/tcp.h"
#include "protocols/wf/wf_keys.h"

std::array<uint8_t, 16> key = wf::default_keys.key;
std::array<uint8_t, 16> iv = wf::default_keys.iv;
std::atomic<int> wf_udp_fd{-1};

namespace {

void* run_broadcaster(void* arg) {
  pthread_setname_np(pthread_self(), "wf_udp_schedule");
  wf_udp_scheduling_fun(std::unique_ptr<wf_broadcast_t>(static_cast<wf_broadcast_t*>(arg)));
}

// Ends mountd with status 1 from this thread. _exit, not exit: the other link threads still use
// the globals that exit's destructors would tear down.
[[noreturn]] void fail_start(const char* what, int err) {
  printf("%s: %s\n", what, strerror(err));
  fflush(stdout);
  fflush(stderr);
  _exit(1);
}

}  // namespace

namespace {

std::string hex16(const std::array<uint8_t, 16>& v) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string s;
  for (uint8_t b : v) {
    s += digits[b >> 4];
    s += digits[b & 0x0F];
  }
  return s;
}

// Writes the pair to wf_key_path, created owner-only and never over an existing file.
bool save_site_keys(const wf::keys& k) {
  const std::string path = common::DevicePath(wf_key_path);
  const std::string dir = path.substr(0, path.rfind('/'));
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  const int fd = common::OpenRegularFile(path, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (fd < 0) return false;
  std::string text = "key = " + hex16(k.key) + "\niv = " + hex16(k.iv) + "\n";
  const bool ok = write(fd, text.data(), text.size()) == ssize_t(text.size()) && fsync(fd) == 0;
  std::fill(text.begin(), text.end(), '\0');
  close(fd);
  if (!ok) unlink(path.c_str());
  return ok;
}

}  // namespace

void load_wf_keys() {
  const char* shown = wf_key_path;
  wf::key_load k = wf::load_keys(common::DevicePath(wf_key_path));
  if (k.source == wf::key_source::missing) {
    wf::key_load legacy = wf::load_keys(common::DevicePath(wf_legacy_key_path));
    if (legacy.source != wf::key_source::missing) {
      k = legacy;
      shown = wf_legacy_key_path;
    }
    if (legacy.source == wf::key_source::file) {
      if (save_site_keys(legacy.value))
        LOGF("wf: key copied from %s to %s, where upgrades keep it", wf_legacy_key_path, wf_key_path);
      else
        LOGF("wf: error: cannot copy the key to %s: %s", wf_key_path, strerror(errno));
    }
  }
  key = k.value.key;
  iv = k.value.iv;
  switch (k.source) {
    case wf::key_source::file:
      LOGF("wf: key and vector read from %s", shown);
      break;
    case wf::key_source::missing:
      LOGF("wf: no %s, using the built-in key and vector", wf_key_path);
      break;
    case wf::key_source::refused:
      // An error at every start: the built-in pair is in every copy of the firmware and of
      // reflasher, so anyone holding one can command the payload.
      LOGF("wf: error: %s refused (%s); the built-in key is in use", shown, k.error.c_str());
      break;
  }
}

wf::keys wf_keys() { return wf::keys{key, iv}; }

wf::verdict wf_udp_receive_step(wf_udp_t& u, std::span<const uint8_t> datagram, wf::inner_view& out) {
  const bool was_lost = wrenfield_status.Update([](wrenfield_status_t& w) {
    const bool lost = w.link_lost != 0;
    w.udp_age = 0;
    return lost;
  });
  if (was_lost) wf_forget_angle_words();
  wf::verdict v = u.dec ? wf::open_frame(*u.dec, datagram, u.work, out) : wf::verdict::cipher_failed;
  ++u.verdicts[static_cast<size_t>(v)];
  if (v == wf::verdict::ok) ++u.sequence;
  return v;
}

wf_outcome wf_udp_handle_step(wf_udp_t& u, std::span<const uint8_t> datagram) {
  wf::inner_view frame;
  if (wf_udp_receive_step(u, datagram, frame) != wf::verdict::ok || !u.enc) return {};
  const wf_outcome out = wf_handle_frame(wf_carrier::udp, u.memory, frame, u.sequence, *u.enc, u.answer);
  if (out.answer_size == 0) return out;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(wf_broadcast_port);
  to.sin_addr.s_addr = htonl(INADDR_BROADCAST);
  if (wf_udp_send(u.answer.data(), out.answer_size, to) != static_cast<ssize_t>(out.answer_size)) {
    ++u.send_failures;
    char line[48];
    snprintf(line, sizeof line, "udp send failed %d\n", u.send_failures);
    common::WriteDeviceFile(wf_log_path, line);
  }
  return out;
}

void wf_udp_fun() {
  wrenfield_status.Update([](wrenfield_status_t& w) {
    w.link_lost = 1;
    w.udp_age = 255;
  });
  auto u = std::make_unique<wf_udp_t>();
  u->dec = std::make_unique<wf::cipher>(wf_keys(), wf::direction::decrypt);
  u->enc = std::make_unique<wf::cipher>(wf_keys(), wf::direction::encrypt);
  auto b = std::make_unique<wf_broadcast_t>();
  b->enc = std::make_unique<wf::cipher>(wf_keys(), wf::direction::encrypt);
  if (!u->dec->ok() || !u->enc->ok() || !b->enc->ok()) LOGF("wf: cannot make the AES contexts, frames are dropped");

  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail_start("wf socket error", errno);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(wf_udp_port);
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) fail_start("bind error", errno);
  int on = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
    int err = errno;
    close(fd);
    fail_start("setsockopt fail", err);
  }
  wf_udp_fd.store(fd);
  wf_register_udp(fd);

  common::SleepMs(wf_broadcaster_delay_ms);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t id;
  wf_broadcast_t* raw = b.release();
  int rc = pthread_create(&id, &attr, run_broadcaster, raw);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete raw;
    printf("wf_udp_scheduling_fun create failed code %d\n", rc);
  }

  std::array<uint8_t, wf_udp_max_datagram> datagram{};
  unsigned failures = 0;
  time_t last_report = 0;
  for (;;) {
    ssize_t got = recvfrom(fd, datagram.data(), datagram.size(), 0, nullptr, nullptr);
    if (wf_control_closed()) break;
    if (got < 0) {
      // Once the sockets are closed this repeats every 20 ms: say so when it starts, then once a
      // second with the count.
      ++failures;
      time_t now = time(nullptr);
      if (failures == 1 || now != last_report) {
        printf("recvfrom failed (%u): %s\n", failures, strerror(errno));
        last_report = now;
      }
      common::SleepMs(wf_recv_retry_ms);
      continue;
    }
    failures = 0;
    if (wf_udp_handle_step(*u, std::span<const uint8_t>(datagram).first(size_t(got))).restart) break;
  }
  // Closed for a network change: the socket is its owner's to close; the restart follows.
  wf_udp_fd.store(-1);
  wf_unregister_udp();
  for (;;) common::SleepMs(1000);
}

namespace {

// The wf UDP socket as senders and close_wf_control_fd see it: closed by its owner (the UDP
// thread); a closer only shuts it down, which wakes that owner.
struct wf_udp_registry_t {
  int udp = -1;
  bool closed = false;
};
// Never destroyed: senders may still run while the process exits.
std::mutex& g_udp_mutex = *new std::mutex;
wf_udp_registry_t& g_udp = *new wf_udp_registry_t;

}  // namespace

void wf_register_udp(int fd) {
  std::lock_guard<std::mutex> lock(g_udp_mutex);
  if (g_udp.closed) shutdown(fd, SHUT_RDWR);
  g_udp.udp = fd;
}

ssize_t wf_udp_send(const uint8_t* data, size_t size, const sockaddr_in& to) {
  std::lock_guard<std::mutex> lock(g_udp_mutex);
  if (g_udp.udp < 0 || g_udp.closed) return -1;
  return sendto(g_udp.udp, data, size, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

void wf_unregister_udp() {
  int fd;
  {
    std::lock_guard<std::mutex> lock(g_udp_mutex);
    fd = g_udp.udp;
    g_udp.udp = -1;
  }
  if (fd >= 0) close(fd);
}

void wf_udp_shut_down() {
  std::lock_guard<std::mutex> lock(g_udp_mutex);
  g_udp.closed = true;
  if (g_udp.udp >= 0) shutdown(g_udp.udp, SHUT_RDWR);
}

void wf_udp_reset() {
  std::lock_guard<std::mutex> lock(g_udp_mutex);
  g_udp = wf_udp_registry_t{};
}
