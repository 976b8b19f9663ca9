// The worker's sockets: a TCP connection that a stop can abandon, a wake-up for the worker's
// waits, and the SFTP open flags. The one part of qssh that differs between the systems; one
// source per system (socket_io_posix.cpp, socket_io_windows.cpp).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace QSsh::Internal::io {

// A socket as both systems hand it out (a descriptor, or a SOCKET); kNoSocket is none.
using Socket = std::intptr_t;
constexpr Socket kNoSocket = -1;

// Lets one thread cut another's wait() short. Thread-safe.
class Waker {
 public:
  Waker();
  ~Waker();
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;

  void wake();
  void drain();  // forgets the wake-ups so far; the waiting thread only
  Socket handle() const { return read_; }

 private:
  Socket read_ = kNoSocket;
  Socket write_ = kNoSocket;
};

enum class Ready { socket, woken, timeout };

// Waits up to timeoutMs (0: just looks) until `s` can be read (or written, with forWrite) or
// `waker` is woken.
Ready wait(Socket s, bool forWrite, const Waker& waker, int timeoutMs);

struct Connected {
  Socket socket = kNoSocket;
  bool timedOut = false;
  std::string error;  // why no address could be reached, when socket is kNoSocket
};

// A blocking TCP socket connected to host:port, trying each address in turn within timeoutMs in
// all; abandoned when `waker` is woken and `stopping` is set.
Connected connectTcp(const std::string& host, uint16_t port, Waker& waker, int timeoutMs,
                     const std::atomic<bool>& stopping);

// Ends every transfer on the socket: a blocked read or write on another thread returns.
void shutdownSocket(Socket s);
void closeSocket(Socket s);

// The flags sftp_open takes: write, create, and truncate, append or exclusive.
enum class OpenMode { truncate, append, exclusive };
int sftpWriteFlags(OpenMode mode);

}  // namespace QSsh::Internal::io
