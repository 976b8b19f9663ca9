// Windows twin of socket_io_posix.cpp: Winsock, with a loopback TCP pair as the wake-up.
#include <winsock2.h>
#include <ws2tcpip.h>
// clang-format off
#include <fcntl.h>
// clang-format on

#include <algorithm>
#include <chrono>
#include <mutex>

#include "libs/qssh/socket_io.h"

namespace QSsh::Internal::io {
namespace {

long long nowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Called by both the Waker constructor and connectTcp(), as either may be the first to need
// Winsock; call_once makes the repeats free of effect, also across threads.
void startWinsock() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  });
}

// Passing a pointer to `text` lets the system allocate the message, hence the LocalFree(). The
// trailing line break and full stop are cut because the text ends a longer message: "Access is
// denied.\r\n" becomes "Access is denied". A code without a system text, say 12345, gives "error
// 12345".
std::string errorText(int code) {
  char* text = nullptr;
  const DWORD n =
      FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                     nullptr, DWORD(code), 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string out = n && text ? std::string(text, n) : "error " + std::to_string(code);
  if (text) LocalFree(text);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ' || out.back() == '.'))
    out.pop_back();
  return out;
}

// The cast turns kNoSocket (-1) into INVALID_SOCKET, whose bits are all ones.
SOCKET S(Socket s) { return static_cast<SOCKET>(s); }

void setBlocking(SOCKET s, bool blocking) {
  u_long nonBlocking = blocking ? 0 : 1;
  ioctlsocket(s, FIONBIO, &nonBlocking);
}

}  // namespace

Waker::Waker() {
  startWinsock();
  // A connected pair on loopback: Winsock has no socketpair and waits only on sockets.
  SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  // The port stays 0, so bind() picks a free one; getsockname() writes it back into `address`,
  // which the writer then connects to.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int length = sizeof address;
  SOCKET writer = INVALID_SOCKET, reader = INVALID_SOCKET;
  if (listener != INVALID_SOCKET && bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      listen(listener, 1) == 0 && getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    writer = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    // The listener's backlog completes the connect before accept() is called, so one thread can
    // make both ends.
    if (writer != INVALID_SOCKET && connect(writer, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
      reader = accept(listener, nullptr, nullptr);
  }
  if (listener != INVALID_SOCKET) closesocket(listener);
  // Without a pair both handles stay kNoSocket: wake() and drain() do nothing, and wait() watches
  // the socket alone.
  if (reader == INVALID_SOCKET) {
    if (writer != INVALID_SOCKET) closesocket(writer);
    return;
  }
  BOOL noDelay = TRUE;
  // Sends each wake-up byte at once instead of letting TCP hold it back to join it with later
  // ones.
  setsockopt(writer, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&noDelay), sizeof noDelay);
  // Non-blocking at both ends: wake() must not hang on a full buffer, and the loop in drain() ends
  // when recv() finds nothing left.
  setBlocking(writer, false);
  setBlocking(reader, false);
  read_ = Socket(reader);
  write_ = Socket(writer);
}

Waker::~Waker() {
  if (write_ != kNoSocket) closesocket(S(write_));
  if (read_ != kNoSocket) closesocket(S(read_));
}

void Waker::wake() {
  // A full buffer already holds a wake-up: a failed send loses nothing.
  const char one = 1;
  if (write_ != kNoSocket) send(S(write_), &one, 1, 0);
}

// Reads until the buffer is empty, since each wake-up is a byte of its own: 300 pending bytes may
// take a read of 256 and one of 44.
void Waker::drain() {
  char buffer[256];
  if (read_ != kNoSocket)
    while (recv(S(read_), buffer, sizeof buffer, 0) > 0) {
    }
}

Ready wait(Socket s, bool forWrite, const Waker& waker, int timeoutMs) {
  WSAPOLLFD fds[2] = {{S(s), short(forWrite ? POLLOUT : POLLIN), 0}, {S(waker.handle()), POLLIN, 0}};
  const ULONG count = waker.handle() == kNoSocket ? 1 : 2;
  // A negative time-out would make WSAPoll() wait without limit, so it is raised to 0, which just
  // looks.
  const int n = WSAPoll(fds, count, std::max(0, timeoutMs));
  if (n <= 0) return Ready::timeout;
  // The waker comes before the socket, so a wake-up is seen even when both are ready.
  if (count == 2 && (fds[1].revents & POLLIN)) return Ready::woken;
  return Ready::socket;
}

Connected connectTcp(const std::string& host, uint16_t port, Waker& waker, int timeoutMs,
                     const std::atomic<bool>& stopping) {
  startWinsock();
  // One deadline for the lookup and all addresses together; a time-out therefore ends the loop
  // instead of trying the next address.
  const long long deadline = nowMs() + timeoutMs;
  Connected result;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  if (int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &list); rc != 0) {
    result.error = "Cannot resolve " + host + ": " + errorText(rc);
    return result;
  }
  result.error = "No address";
  for (addrinfo* a = list; a && !stopping; a = a->ai_next) {
    SOCKET s = socket(a->ai_family, a->ai_socktype, a->ai_protocol);
    if (s == INVALID_SOCKET) continue;
    // Keeps child processes from inheriting the socket, which would hold the connection open after
    // it is closed here.
    SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    setBlocking(s, false);
    int rc = connect(s, a->ai_addr, int(a->ai_addrlen));
    // Read straight after connect(), before another call can replace the thread's last error.
    int error = rc == 0 ? 0 : WSAGetLastError();
    // Winsock's sign that a non-blocking connect is under way; other errors go straight to the
    // failure text below.
    if (rc != 0 && error == WSAEWOULDBLOCK) {
      Ready ready;
      // A command queued meanwhile waits for the connection; only a stop abandons it.
      while ((ready = wait(Socket(s), true, waker, int(std::max(0LL, deadline - nowMs())))) == Ready::woken &&
             !stopping)
        waker.drain();
      if (ready == Ready::timeout) {
        closesocket(s);
        result.timedOut = true;
        result.error = "Connection to " + host + " timed out";
        break;
      }
      int soError = 0;
      int len = sizeof soError;
      getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soError), &len);
      // A wait that ended by a stop leaves no socket error, so WSAEINTR stands in to make the
      // attempt count as failed.
      error = ready == Ready::socket ? soError : WSAEINTR;
      rc = error == 0 ? 0 : -1;
    }
    if (rc == 0 && !stopping) {
      // The caller is promised a blocking socket; non-blocking mode served only to bound the
      // connect.
      setBlocking(s, true);
      freeaddrinfo(list);
      result.socket = Socket(s);
      result.error.clear();
      return result;
    }
    result.error = "Connection to " + host + " failed: " + errorText(error);
    closesocket(s);
  }
  freeaddrinfo(list);
  return result;
}

void shutdownSocket(Socket s) {
  if (s != kNoSocket) shutdown(S(s), SD_BOTH);
}

void closeSocket(Socket s) {
  if (s != kNoSocket) closesocket(S(s));
}

int sftpWriteFlags(OpenMode mode) {
  // The C library's values, as libssh reads them on this system too.
  return O_WRONLY | O_CREAT | (mode == OpenMode::truncate ? O_TRUNC : mode == OpenMode::append ? O_APPEND : O_EXCL);
}

}  // namespace QSsh::Internal::io
