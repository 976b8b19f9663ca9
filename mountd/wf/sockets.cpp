#include "mountd/wf/sockets.h"

#include <sys/socket.h>
#include <unistd.h>

#include <mutex>

namespace mountd::wf {

using namespace core;

namespace {

// The wf UDP socket as senders and close_wf_control_fd see it: closed by its owner (the UDP
// thread); a closer only shuts it down, which wakes that owner.
struct wf_udp_registry_t {
  int udp = -1;
  bool closed = false;  // close_wf_control_fd ran
};
// Never destroyed: senders and detached client tasks may still run while the process exits.
std::mutex& g_udp_mutex = *new std::mutex;
wf_udp_registry_t& g_udp = *new wf_udp_registry_t;
tcp_carrier_t& g_tcp = *new tcp_carrier_t("wf tcp", wf_tcp_max_clients);

}  // namespace

tcp_carrier_t& wf_tcp_clients() { return g_tcp; }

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

void close_wf_control_fd() {
  g_tcp.close();
  std::lock_guard<std::mutex> lock(g_udp_mutex);
  g_udp.closed = true;
  if (g_udp.udp >= 0) shutdown(g_udp.udp, SHUT_RDWR);
}

bool wf_control_closed() {
  std::lock_guard<std::mutex> lock(g_udp_mutex);
  return g_udp.closed;
}

void wf_sockets_reset() {
  g_tcp.reset();
  std::lock_guard<std::mutex> lock(g_udp_mutex);
  g_udp = wf_udp_registry_t{};
}

}  // namespace mountd::wf
