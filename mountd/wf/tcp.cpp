/*
 * Carries wf frames over TCP: a listener passes accepted clients to the client registry, and each
 * client runs a step loop until a step returns false. A step waits, reads once, decrypts, lets the
 * service handle the frame and sends the answer back. Ciphers and buffers are per client, while
 * the duplicate memory and answer counter are shared under one mutex.
 */
#include "mountd/wf/tcp.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "common/log.h"
#include "mountd/core/tcp_carrier.h"
#include "mountd/wf/keys.h"
#include "mountd/wf/sockets.h"

namespace mountd::wf {

using namespace core;

std::atomic<int> wf_tcp_idle_timeout_ms{wf_tcp_idle_ms};
std::atomic<int> wf_tcp_first_frame_timeout_ms{wf_tcp_first_frame_ms};

namespace {

// The carrier's duplicate memory and 8-bit answer counter, shared by its clients.
std::mutex& g_carrier_mutex = *new std::mutex;
wf_command_memory_t g_memory;
uint8_t g_sequence = 0;

void serve_client(int fd, uint64_t id) {
  wf_tcp_client_t c;
  c.fd = fd;
  c.id = id;
  c.dec = std::make_unique<::wf::cipher>(wf_keys(), ::wf::direction::decrypt);
  c.enc = std::make_unique<::wf::cipher>(wf_keys(), ::wf::direction::encrypt);
  while (wf_tcp_client_step(c)) {
  }
}

}  // namespace

void reset_wf_control() {
  wf_sockets_reset();
  std::lock_guard<std::mutex> lock(g_carrier_mutex);
  g_memory = {};
  g_sequence = 0;
}

bool wf_tcp_client_step(wf_tcp_client_t& c) {
  // Before the first good frame the time runs from the accept, afterwards from the last good
  // frame. Junk moves neither mark, so sending it does not keep a connection open.
  if (!c.answered ? !tcp_wait_progress(c.fd, c.accepted, wf_tcp_first_frame_timeout_ms.load())
                  : !tcp_wait_progress(c.fd, c.last_frame, wf_tcp_idle_timeout_ms.load())) {
    LOGF("wf tcp: client sent no good frame in time, closed");
    return false;
  }
  std::array<uint8_t, wf_tcp_read_bytes> buf;
  const ssize_t n = recv(c.fd, buf.data(), buf.size(), 0);
  if (n == 0) return false;
  if (n < 0) {
    if (errno == EINTR) return true;
    if (errno == EAGAIN || errno == EWOULDBLOCK) LOGF("wf tcp: client silent too long, closed");
    return false;
  }
  // Checked after the read, since the sockets may have been closed while it blocked.
  if (wf_control_closed()) return false;
  ::wf::inner_view frame;
  const ::wf::verdict v = c.dec
                              ? ::wf::open_frame(*c.dec, std::span<const uint8_t>(buf).first(size_t(n)), c.work, frame)
                              : ::wf::verdict::cipher_failed;
  if (v != ::wf::verdict::ok) return true;
  c.answered = true;
  c.last_frame = std::chrono::steady_clock::now();
  wf_tcp_clients().active(c.id);
  wf_outcome out;
  {
    // Counter and duplicate memory change together under the lock. The send comes after it, so a
    // client that stops reading does not hold up the others here.
    std::lock_guard<std::mutex> lock(g_carrier_mutex);
    ++g_sequence;
    out = wf_handle_frame(wf_carrier::tcp, g_memory, frame, g_sequence, *c.enc, c.answer);
  }
  // Without MSG_NOSIGNAL, writing to a client that has gone would raise SIGPIPE, which by default
  // ends the process.
  if (out.answer_size > 0) send(c.fd, c.answer.data(), out.answer_size, MSG_NOSIGNAL);
  return !out.restart;
}

int wf_tcp_open(uint16_t port, const char** failure) {
  tcp_open_step failed;
  const int fd = tcp_listen_open(port, wf_tcp_listen_backlog, &failed);
  if (fd < 0) *failure = failed == tcp_open_step::socket ? "net tcp control: socket error" : "tcp bind failed:";
  return fd;
}

void wf_tcp_serve(int listener) {
  wf_tcp_clients().serve(
      listener, [](int fd) { tcp_set_timeouts(fd, wf_tcp_idle_timeout_ms.load(), wf_tcp_send_timeout_ms); },
      serve_client);
}

void wf_tcp_fun() {
  const char* failure = nullptr;
  const int listener = wf_tcp_open(wf_tcp_port, &failure);
  if (listener < 0) {
    // Saved first, because the calls below may change errno.
    const int err = errno;
    // Must match the text set in wf_tcp_open: a socket error ends the process, any other failure
    // just leaves the TCP carrier off.
    if (strcmp(failure, "net tcp control: socket error") == 0) {
      printf("%s: %s\n", failure, strerror(err));
      fflush(stdout);
      _exit(1);
    }
    printf("%s\n%s\n", failure, strerror(err));
    return;
  }
  wf_tcp_serve(listener);
}

}  // namespace mountd::wf
