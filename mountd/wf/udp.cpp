/*
 * Runs the wf service over UDP: one thread opens the socket, starts the status broadcaster on a
 * second thread and then receives. Each datagram first refreshes the link watch, then is decrypted
 * and checked, and a good one is handed to the service, whose answer is broadcast. Both threads
 * send through the same socket but have their own cipher contexts. Closing the wf sockets or a
 * frame that asks for a restart ends the loop, after which the thread only sleeps.
 */
#include "mountd/wf/udp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/device_file.h"
#include "common/log.h"
#include "common/settings.h"
#include "common/sleep.h"
#include "mountd/core/payload.h"
#include "mountd/wf/broadcast.h"
#include "mountd/wf/keys.h"
#include "mountd/wf/sockets.h"

namespace mountd::wf {

using namespace core;

std::atomic<int> wf_udp_fd{-1};

namespace {

void* run_broadcaster(void* arg) {
  // Linux allows 15 characters in a thread name, which this one fills exactly; a longer one would
  // be refused.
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

::wf::verdict wf_udp_receive_step(wf_udp_t& u, std::span<const uint8_t> datagram, ::wf::inner_view& out) {
  // Any datagram resets the age, even one that fails the checks below. The old lost flag is read
  // in the same update, so no other writer can come between the two.
  const bool was_lost = wrenfield_status.Update([](wrenfield_status_t& w) {
    const bool lost = w.link_lost != 0;
    w.udp_age = 0;
    return lost;
  });
  if (was_lost) wf_forget_angle_words();
  ::wf::verdict v = u.dec ? ::wf::open_frame(*u.dec, datagram, u.work, out) : ::wf::verdict::cipher_failed;
  ++u.verdicts[static_cast<size_t>(v)];
  if (v == ::wf::verdict::ok) ++u.sequence;
  return v;
}

wf_outcome wf_udp_handle_step(wf_udp_t& u, std::span<const uint8_t> datagram) {
  ::wf::inner_view frame;
  // The frame points into u.work, so it must be used before the next datagram is opened.
  if (wf_udp_receive_step(u, datagram, frame) != ::wf::verdict::ok || !u.enc) return {};
  const wf_outcome out = wf_handle_frame(wf_carrier::udp, u.memory, frame, u.sequence, *u.enc, u.answer);
  // Returned whole, because a frame without an answer may still ask for a restart.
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
  // The link starts out as lost, so if the flag still stands when the first datagram comes, the
  // angle words are forgotten.
  wrenfield_status.Update([](wrenfield_status_t& w) {
    w.link_lost = 1;
    w.udp_age = 255;
  });
  auto u = std::make_unique<wf_udp_t>();
  u->dec = std::make_unique<::wf::cipher>(wf_keys(), ::wf::direction::decrypt);
  u->enc = std::make_unique<::wf::cipher>(wf_keys(), ::wf::direction::encrypt);
  auto b = std::make_unique<wf_broadcast_t>();
  b->enc = std::make_unique<::wf::cipher>(wf_keys(), ::wf::direction::encrypt);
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
    // Saved before close, which may overwrite errno.
    int err = errno;
    close(fd);
    fail_start("setsockopt fail", err);
  }
  // Published before the broadcaster starts, because that thread reads it.
  wf_udp_fd.store(fd);
  wf_register_udp(fd);

  // Nothing is received during this wait; datagrams that arrive meanwhile queue in the socket's
  // buffer.
  common::SleepMs(wf_broadcaster_delay_ms);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t id;
  // The new thread takes ownership through run_broadcaster. If it cannot be created, the state is
  // still this thread's to delete, and receiving goes on without the broadcast.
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
    // The sender's address is not asked for, since answers go out by broadcast. A result of 0 is
    // an empty datagram, not an end of stream, and still counts for the link watch.
    ssize_t got = recvfrom(fd, datagram.data(), datagram.size(), 0, nullptr, nullptr);
    // Comes before the error check, so that a receive ended by the closing leaves the loop instead
    // of counting as a failure.
    if (wf_control_closed()) break;
    if (got < 0) {
      // Once the sockets are closed this repeats every 20 ms: say so when it starts, then once a
      // second with the count.
      ++failures;
      time_t now = time(nullptr);
      // At one try every 20 ms, about 50 failures a second give one line.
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

}  // namespace mountd::wf
