/*
 * Implements the worker's socket layer with poll() and an eventfd. wait() watches a socket and the
 * waker together, so another thread can end it early by writing to the eventfd. connectTcp()
 * connects in non-blocking mode through wait(), then hands the socket over in blocking mode. A
 * stop has to set `stopping` before it calls wake(), or the connect loop takes the wake-up for a
 * queued command and waits on.
 */
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "libs/qssh/socket_io.h"

namespace QSsh::Internal::io {
namespace {

// Steady time, so a change of the wall clock cannot move a deadline.
long long nowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

Waker::Waker() {
  const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // One eventfd serves as both ends, which is why the destructor closes just one.
  read_ = write_ = fd;
}

Waker::~Waker() {
  if (read_ >= 0) close(int(read_));
}

void Waker::wake() {
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(int(write_), &one, sizeof one);
}

void Waker::drain() {
  uint64_t count;
  // One read returns the whole count and resets it to 0: three wakes are cleared by one drain.
  [[maybe_unused]] ssize_t n = ::read(int(read_), &count, sizeof count);
}

Ready wait(Socket s, bool forWrite, const Waker& waker, int timeoutMs) {
  pollfd fds[2] = {{int(s), short(forWrite ? POLLOUT : POLLIN), 0}, {int(waker.handle()), POLLIN, 0}};
  const long long deadline = nowMs() + timeoutMs;
  int n;
  // A signal restarts the poll with the time left: 1000 ms interrupted after 400 goes on for 600.
  while ((n = poll(fds, 2, int(std::max(0LL, deadline - nowMs())))) < 0 && errno == EINTR) {
  }
  if (n <= 0) return Ready::timeout;
  // Checked first, so a wake-up wins when the socket is ready too.
  if (fds[1].revents & POLLIN) return Ready::woken;
  return Ready::socket;
}

Connected connectTcp(const std::string& host, uint16_t port, Waker& waker, int timeoutMs,
                     const std::atomic<bool>& stopping) {
  // Taken before the name lookup, so resolving uses up part of the same time-out.
  const long long deadline = nowMs() + timeoutMs;
  Connected result;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  if (int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &list); rc != 0) {
    result.error = "Cannot resolve " + host + ": " + gai_strerror(rc);
    return result;
  }
  result.error = "No address";
  for (addrinfo* a = list; a && !stopping; a = a->ai_next) {
    int fd = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    int rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
    if (rc < 0 && errno == EINPROGRESS) {
      Ready ready;
      // A command queued meanwhile waits for the connection; only a stop abandons it.
      while ((ready = wait(fd, true, waker, int(std::max(0LL, deadline - nowMs())))) == Ready::woken && !stopping)
        waker.drain();
      if (ready == Ready::timeout) {
        close(fd);
        result.timedOut = true;
        result.error = "Connection to " + host + " timed out";
        // The deadline covers all addresses, so none is left for the next one.
        break;
      }
      // Writable means only that the attempt has ended; SO_ERROR tells whether it succeeded.
      int soError = 0;
      socklen_t len = sizeof soError;
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len);
      rc = ready == Ready::socket && soError == 0 ? 0 : -1;
      errno = ready == Ready::socket ? soError : EINTR;
    }
    if (rc == 0 && !stopping) {
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
      freeaddrinfo(list);
      result.socket = fd;
      result.error.clear();
      return result;
    }
    result.error = "Connection to " + host + " failed: " + strerror(errno);
    close(fd);
  }
  freeaddrinfo(list);
  return result;
}

void shutdownSocket(Socket s) {
  // The descriptor stays open, so its number cannot be reused while another thread still holds it.
  if (s >= 0) shutdown(int(s), SHUT_RDWR);
}

void closeSocket(Socket s) {
  if (s >= 0) close(int(s));
}

int sftpWriteFlags(OpenMode mode) {
  return O_WRONLY | O_CREAT | (mode == OpenMode::truncate ? O_TRUNC : mode == OpenMode::append ? O_APPEND : O_EXCL);
}

}  // namespace QSsh::Internal::io
