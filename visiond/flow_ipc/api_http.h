// The camera control API's HTTP/1.1 server: a connection is served by one of the listener's pool
// of workers while it has a request, and parked between requests (common/tcp_listener.h); the
// pool grows while endless streams, endless chunked uploads and commands hold workers, so they
// run side by side; keep-alive; chunked and sized bodies both ways.
// Our own rather than a library's, so the limits below and the file trees' rules are exact.
//
// Limits (Limits): a request head larger than maxHeadBytes is refused (431), empty lines before
// it counted; a connection must complete each request head within idleTimeout of the moment it
// began waiting for it, however it trickles its bytes, and a body read (but an upload's, which
// sets its own stall limit) likewise; connections are admitted by the connection budget
// (common/connection_budget.h): a host may use whatever is free, a full server is shared by
// fair share, and mountd's address keeps room of its own. The budget counts a connection idle
// while it waits for a request head.
//
// Request and Response belong to the connection's task; Server is thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/connection_budget.h"
#include "common/tcp_listener.h"
#include "visiond/ax/ax/error.h"

namespace flow_ipc::http {

struct Limits {
  size_t maxHeadBytes = 64 * 1024;
  std::chrono::milliseconds idleTimeout = std::chrono::seconds(30);
  // mountd holds a handful of streams and uploads and makes its calls beside them: 64 kept for
  // it is ample, and the LAN shares the rest.
  common::ConnectionBudget::Limits budget{.maxOpen = 512, .localRoom = 64, .idleTimeout = std::chrono::seconds(30)};
};

class Connection;

// Header names compared without regard to letter case.
struct NoCase {
  bool operator()(const std::string& a, const std::string& b) const;
};
using Headers = std::multimap<std::string, std::string, NoCase>;

class Request {
 public:
  std::string method;
  std::string target;    // as sent: path and query
  std::string path;      // the part before "?", not decoded
  std::string rawQuery;  // the part after "?", not decoded
  Headers headers;

  // The first value of header `name`, or "".
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  void RemoveHeader(std::string_view name);

  // Reads up to `n` bytes of the body into `buf`: 0 at its end. Fails when nothing comes by
  // `deadline` (by default the idle time-out from now).
  ax::Result<size_t> ReadBody(char* buf, size_t n, std::chrono::steady_clock::time_point deadline);
  ax::Result<size_t> ReadBody(char* buf, size_t n);
  // The whole body within the idle time-out from now, refused beyond `maxBytes`.
  ax::Result<std::string> ReadAll(size_t maxBytes);

 private:
  friend class Connection;
  Connection* conn_ = nullptr;
};

class Response {
 public:
  // A whole reply. An empty `contentType` sends none.
  void Send(int status, std::string_view body, std::string_view contentType = {});
  void SetHeader(std::string name, std::string value);

  // A reply of `length` bytes (-1: chunked, length unknown) written with Write afterwards; with
  // `headOnly` the body is left out (HEAD).
  bool Begin(int status, int64_t length, bool headOnly = false);
  // Writes bytes of a begun reply at once (one chunk when chunked); false when the client is gone.
  bool Write(std::string_view bytes);
  // The client closed its side or the connection failed.
  bool PeerGone() const;

  bool Started() const { return started_; }

 private:
  friend class Connection;
  Connection* conn_ = nullptr;
  std::vector<std::pair<std::string, std::string>> headers_;
  bool started_ = false;
  bool chunked_ = false;
  bool headOnly_ = false;
};

using Handler = std::function<void(Request&, Response&)>;

class Server {
 public:
  explicit Server(Handler handler, Limits limits = {});
  ~Server();  // Stop, then waits for every connection's task

  // Binds and listens; answers the bound port.
  ax::Result<int> Listen(const std::string& host, int port);
  // Accepts until the listener fails or Stop; answers why.
  ax::Error Serve();
  // Ends Serve and shuts every connection down.
  void Stop();

  size_t OpenConnections() const;

 private:
  friend class Connection;

  Handler handler_;
  const Limits limits_;
  int listenFd_ = -1;
  common::TcpListener listener_;  // its budget counts a connection idle while it waits for a request head
};

// Reason phrase of a status code.
const char* StatusText(int status);

}  // namespace flow_ipc::http
