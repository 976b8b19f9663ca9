#include "visiond/flow_ipc/api_http.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "common/format.h"
#include "common/log.h"
#include "common/log_throttle.h"

namespace flow_ipc::http {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kReadPiece = 16 * 1024;
constexpr size_t kMaxChunkLine = 4096;          // a chunk-size line with its extensions
constexpr size_t kMaxDrainBytes = 1024 * 1024;  // unread body thrown away to keep the connection
constexpr int kSendTimeoutS = 30;               // a client that reads nothing for this long is gone
constexpr int kBacklog = 512;
constexpr auto kExhaustedPause = std::chrono::milliseconds(100);
constexpr size_t kTasksPerConnection = 2;  // the budget's connections and as many still ending
constexpr auto kLingerTime = std::chrono::milliseconds(500);

bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

bool HasToken(std::string_view list, std::string_view token) {
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(',', start);
    if (end == std::string_view::npos) end = list.size();
    std::string_view part = list.substr(start, end - start);
    while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
    while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
    if (EqualNoCase(part, token)) return true;
    start = end + 1;
  }
  return false;
}

// Whether `text` holds a control byte (a bare CR among them); a tab is allowed in header values.
bool HasControl(std::string_view text, bool tabAllowed) {
  for (unsigned char c : text) {
    if ((c < 0x20 && !(tabAllowed && c == '\t')) || c == 0x7F) return true;
  }
  return false;
}

}  // namespace

bool NoCase::operator()(const std::string& a, const std::string& b) const {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) < std::tolower(static_cast<unsigned char>(y));
  });
}

const char* StatusText(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 304:
      return "Not Modified";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 416:
      return "Range Not Satisfiable";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "Status";
  }
}

// One accepted connection: requests one after another, each handed to the server's handler, on
// whichever worker the listener gives it to while its input is there; parked in between. Used
// from one worker at a time (the server may shut its socket down from another).
class Connection : public common::TcpListener::Session {
 public:
  // Waiting for its first head from its accept.
  Connection(Server& server, common::ConnectionBudget::Id id, int fd)
      : server_(server), id_(id), fd_(fd), awaitingHead_(true), headDeadline_(IdleDeadline()) {}

  // Whole requests while their heads are there; park when the next head is not whole yet.
  Step Serve() override;
  // The head being waited for is due by then.
  Clock::time_point Deadline() const override { return headDeadline_; }
  void End() override;

  // Body reading (Request::ReadBody).
  ax::Result<size_t> ReadBody(char* buf, size_t n, Clock::time_point deadline);
  Clock::time_point IdleDeadline() const { return Clock::now() + server_.limits_.idleTimeout; }
  // Response writing.
  bool SendAll(std::string_view bytes);
  // With `hold`, the head goes out with the body's first bytes (SendBody) or at the end of the
  // request: one write and one segment for a small reply, not two.
  bool SendHead(Response& r, int status, int64_t length, bool chunked, bool hold);
  bool SendBody(std::string_view bytes);
  bool FlushHead();
  bool PeerGone() const;

 private:
  enum class Got { Data, End, TimedOut, Failed };
  // Reads more into in_, waiting until `deadline` at most.
  Got Fill(Clock::time_point deadline);
  // Reads a line of the chunked framing (without its CRLF).
  ax::Result<std::string> ChunkLine(Clock::time_point deadline);
  enum class Head { whole, wait, end };
  // Gathers the next request head from what has arrived (without waiting): whole, with it in
  // `head`; wait for more input; or end the connection.
  Head GatherHead(std::string& head);
  // The wait for the next head begins: the connection is idle, and its deadline set.
  void AwaitHead();
  // The request of `head`: false when the connection is to close.
  bool ServeOne(const std::string& head);
  bool ParseHead(std::string_view head, Request& req, std::string& version);
  void Reply(int status, std::string_view body);

  Server& server_;
  const common::ConnectionBudget::Id id_;
  const int fd_;
  std::string in_;        // received bytes not yet consumed
  std::string heldHead_;  // a reply's head waiting for its body's first bytes
  bool active_ = false;
  // Waiting for a request head since `headDeadline_` less the idle time-out; `leading_` empty-line
  // bytes before it dropped so far.
  bool awaitingHead_ = false;
  Clock::time_point headDeadline_;
  size_t leading_ = 0;
  bool keepAlive_ = true;
  bool headRequest_ = false;
  bool http10_ = false;
  // The current request's body.
  bool chunked_ = false;
  uint64_t remaining_ = 0;  // of the sized body, or of the current chunk
  bool inChunk_ = false;
  bool bodyDone_ = true;
  bool bodyFailed_ = false;
  bool expectContinue_ = false;
};

std::string Request::Header(std::string_view name) const {
  auto it = headers.find(std::string(name));
  return it == headers.end() ? std::string() : it->second;
}

bool Request::HasHeader(std::string_view name) const { return headers.count(std::string(name)) > 0; }

void Request::RemoveHeader(std::string_view name) { headers.erase(std::string(name)); }

ax::Result<size_t> Request::ReadBody(char* buf, size_t n, Clock::time_point deadline) {
  if (conn_ == nullptr) return size_t{0};
  return conn_->ReadBody(buf, n, deadline);
}

ax::Result<size_t> Request::ReadBody(char* buf, size_t n) {
  if (conn_ == nullptr) return size_t{0};
  return conn_->ReadBody(buf, n, conn_->IdleDeadline());
}

ax::Result<std::string> Request::ReadAll(size_t maxBytes) {
  if (conn_ == nullptr) return std::string();
  std::string out;
  char buf[kReadPiece];
  const Clock::time_point deadline = conn_->IdleDeadline();  // for the whole body, not per byte
  for (;;) {
    ax::Result<size_t> n = ReadBody(buf, sizeof buf, deadline);
    if (!n.ok()) return n.error();
    if (*n == 0) return out;
    if (out.size() + *n > maxBytes) return ax::Errorf("http: request body too large (more than %zu bytes)", maxBytes);
    out.append(buf, *n);
  }
}

void Response::SetHeader(std::string name, std::string value) {
  headers_.emplace_back(std::move(name), std::move(value));
}

void Response::Send(int status, std::string_view body, std::string_view contentType) {
  if (started_ || conn_ == nullptr) return;
  if (!contentType.empty()) SetHeader("Content-Type", std::string(contentType));
  if (!Begin(status, static_cast<int64_t>(body.size()), headOnly_)) return;
  Write(body);
}

bool Response::Begin(int status, int64_t length, bool headOnly) {
  if (started_ || conn_ == nullptr) return false;
  started_ = true;
  headOnly_ = headOnly_ || headOnly;
  chunked_ = length < 0;
  return conn_->SendHead(*this, status, length, chunked_, !chunked_ && length > 0 && !headOnly_);
}

bool Response::Write(std::string_view bytes) {
  if (!started_ || conn_ == nullptr) return false;
  if (headOnly_ || bytes.empty()) return !conn_->PeerGone();
  if (!chunked_) return conn_->SendBody(bytes);
  std::string piece = common::Sprintf("%zx\r\n", bytes.size());
  piece.append(bytes);
  piece += "\r\n";
  return conn_->SendAll(piece);
}

bool Response::PeerGone() const { return conn_ == nullptr || conn_->PeerGone(); }

Connection::Got Connection::Fill(Clock::time_point deadline) {
  switch (common::WaitInput(fd_, deadline)) {
    case common::Input::ready:
      break;
    case common::Input::timedOut:
      return Got::TimedOut;
    case common::Input::failed:
      return Got::Failed;
  }
  char buf[kReadPiece];
  for (;;) {
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Got::Failed;
    if (n == 0) return Got::End;
    in_.append(buf, static_cast<size_t>(n));
    return Got::Data;
  }
}

bool Connection::SendAll(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      keepAlive_ = false;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool Connection::PeerGone() const {
  pollfd p{fd_, POLLRDHUP, 0};
  if (::poll(&p, 1, 0) < 0) return true;
  return (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

bool Connection::SendBody(std::string_view bytes) {
  if (heldHead_.empty()) return SendAll(bytes);
  // Head and body in one call, without copying the body behind the head.
  std::string_view head = heldHead_;
  while (!head.empty()) {
    iovec parts[2] = {{const_cast<char*>(head.data()), head.size()}, {const_cast<char*>(bytes.data()), bytes.size()}};
    msghdr m{};
    m.msg_iov = parts;
    m.msg_iovlen = bytes.empty() ? 1 : 2;
    const ssize_t n = ::sendmsg(fd_, &m, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      keepAlive_ = false;
      heldHead_.clear();
      return false;
    }
    const size_t sent = static_cast<size_t>(n);
    if (sent >= head.size()) {
      bytes.remove_prefix(sent - head.size());
      head = {};
    } else {
      head.remove_prefix(sent);
    }
  }
  heldHead_.clear();
  return SendAll(bytes);
}

bool Connection::FlushHead() {
  if (heldHead_.empty()) return true;
  const bool sent = SendAll(heldHead_);
  heldHead_.clear();
  return sent;
}

bool Connection::SendHead(Response& r, int status, int64_t length, bool chunked, bool hold) {
  std::string head = common::Sprintf("HTTP/1.1 %d %s\r\n", status, StatusText(status));
  for (const auto& [name, value] : r.headers_) head += name + ": " + value + "\r\n";
  if (chunked) {
    head += "Transfer-Encoding: chunked\r\n";
  } else {
    head += common::Sprintf("Content-Length: %lld\r\n", static_cast<long long>(length));
  }
  if (!keepAlive_) {
    head += "Connection: close\r\n";
  } else if (http10_) {
    head += "Connection: keep-alive\r\n";
  }
  head += "\r\n";
  if (!hold) return SendAll(head);
  heldHead_ = std::move(head);
  return true;
}

ax::Result<std::string> Connection::ChunkLine(Clock::time_point deadline) {
  for (;;) {
    const size_t eol = in_.find('\n');
    if (eol != std::string::npos) {
      std::string line = in_.substr(0, eol);
      in_.erase(0, eol + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    if (in_.size() > kMaxChunkLine) return ax::Error("http: chunk size line too long");
    switch (Fill(deadline)) {
      case Got::Data:
        break;
      case Got::End:
        return ax::Error("unexpected EOF");
      case Got::TimedOut:
        return ax::Error("http: body read timed out");
      case Got::Failed:
        return ax::Errorf("read: %s", std::strerror(errno));
    }
  }
}

ax::Result<size_t> Connection::ReadBody(char* buf, size_t n, Clock::time_point deadline) {
  if (bodyFailed_) return ax::Error("http: body unreadable after an earlier error");
  if (bodyDone_ || n == 0) return size_t{0};
  if (expectContinue_) {
    expectContinue_ = false;
    const std::string line = "HTTP/1.1 100 Continue\r\n\r\n";
    if (!SendAll(line)) return ax::Error("write: connection closed");
  }
  auto fail = [&](ax::Error err) -> ax::Result<size_t> {
    bodyFailed_ = true;
    keepAlive_ = false;
    return err;
  };
  if (chunked_ && !inChunk_) {
    ax::Result<std::string> line = ChunkLine(deadline);
    if (!line.ok()) return fail(line.error());
    std::string_view size = *line;
    size = size.substr(0, size.find(';'));
    while (!size.empty() && (size.back() == ' ' || size.back() == '\t')) size.remove_suffix(1);
    uint64_t len = 0;
    auto [end, ec] = std::from_chars(size.data(), size.data() + size.size(), len, 16);
    if (size.empty() || ec != std::errc() || end != size.data() + size.size()) {
      return fail(ax::Error("http: bad chunk length"));
    }
    if (len == 0) {
      // Trailers, up to the empty line.
      for (;;) {
        ax::Result<std::string> t = ChunkLine(deadline);
        if (!t.ok()) return fail(t.error());
        if (t->empty()) break;
      }
      bodyDone_ = true;
      return size_t{0};
    }
    remaining_ = len;
    inChunk_ = true;
  }
  while (in_.empty()) {
    switch (Fill(deadline)) {
      case Got::Data:
        break;
      case Got::End:
        return fail(ax::Error("unexpected EOF"));
      case Got::TimedOut:
        return fail(ax::Error("http: body read timed out"));
      case Got::Failed:
        return fail(ax::Errorf("read: %s", std::strerror(errno)));
    }
  }
  const size_t take = static_cast<size_t>(std::min<uint64_t>({remaining_, n, in_.size()}));
  std::memcpy(buf, in_.data(), take);
  in_.erase(0, take);
  remaining_ -= take;
  if (remaining_ == 0) {
    if (!chunked_) {
      bodyDone_ = true;
    } else {
      inChunk_ = false;
      ax::Result<std::string> crlf = ChunkLine(deadline);
      if (!crlf.ok()) return fail(crlf.error());
      if (!crlf->empty()) return fail(ax::Error("http: bad chunk end"));
    }
  }
  return take;
}

bool Connection::ParseHead(std::string_view head, Request& req, std::string& version) {
  size_t eol = head.find('\n');
  std::string_view line = head.substr(0, eol);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  // No control byte in the request line (a bare CR in a query would reach reply headers).
  if (HasControl(line, false)) return false;
  const size_t sp1 = line.find(' ');
  const size_t sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return false;
  req.method = std::string(line.substr(0, sp1));
  req.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  version = std::string(line.substr(sp2 + 1));
  if (req.method.empty() || req.target.empty() || version.rfind("HTTP/1.", 0) != 0) return false;
  std::string_view target = req.target;
  // Absolute form: the authority goes.
  if (target.rfind("http://", 0) == 0) {
    const size_t slash = target.find('/', 7);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  if (target.front() != '/' && target != "*") return false;
  const size_t q = target.find('?');
  req.path = std::string(target.substr(0, q));
  if (q != std::string_view::npos) req.rawQuery = std::string(target.substr(q + 1));
  const size_t hash = req.rawQuery.find('#');
  if (hash != std::string::npos) req.rawQuery.resize(hash);
  while (eol != std::string_view::npos && eol + 1 < head.size()) {
    const size_t start = eol + 1;
    eol = head.find('\n', start);
    std::string_view h = head.substr(start, eol == std::string_view::npos ? std::string_view::npos : eol - start);
    if (!h.empty() && h.back() == '\r') h.remove_suffix(1);
    if (h.empty()) break;
    const size_t colon = h.find(':');
    if (colon == std::string_view::npos || colon == 0 || h.front() == ' ' || h.front() == '\t') return false;
    std::string_view name = h.substr(0, colon);
    std::string_view value = h.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    if (name.find_first_of(" \t") != std::string_view::npos || HasControl(name, false) || HasControl(value, true))
      return false;
    req.headers.emplace(std::string(name), std::string(value));
  }
  return true;
}

void Connection::Reply(int status, std::string_view body) {
  keepAlive_ = false;
  Response r;
  r.conn_ = this;
  r.Send(status, body, "text/plain; charset=utf-8");
}

Connection::Head Connection::GatherHead(std::string& head) {
  // The head: up to the empty line, within the size limit (empty lines before it count), and
  // whole within the idle time-out from when its wait began however the bytes trickle in.
  if (!awaitingHead_) AwaitHead();
  size_t end = std::string::npos;
  size_t sepLen = 0;
  for (;;) {
    const size_t start = in_.find_first_not_of("\r\n");
    const size_t skip = start == std::string::npos ? in_.size() : start;
    if (skip > 0) {
      leading_ += skip;
      in_.erase(0, skip);
    }
    const size_t crlf = in_.find("\r\n\r\n");
    const size_t lf = in_.find("\n\n");
    if (crlf != std::string::npos && (lf == std::string::npos || crlf < lf)) {
      end = crlf;
      sepLen = 4;
    } else if (lf != std::string::npos) {
      end = lf;
      sepLen = 2;
    }
    if (end != std::string::npos) break;
    if (leading_ + in_.size() > server_.limits_.maxHeadBytes) {
      Reply(431, "request head too large");
      return Head::end;
    }
    if (Clock::now() >= headDeadline_) return Head::end;  // too slow: the connection ends
    // What has arrived, without waiting: the listener parks us until there is more.
    char buf[kReadPiece];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Head::wait;
    if (n <= 0) return Head::end;  // closed or failed
    in_.append(buf, static_cast<size_t>(n));
  }
  if (leading_ + end + sepLen > server_.limits_.maxHeadBytes) {
    Reply(431, "request head too large");
    return Head::end;
  }
  head = in_.substr(0, end + sepLen);
  in_.erase(0, end + sepLen);
  awaitingHead_ = false;
  return Head::whole;
}

void Connection::AwaitHead() {
  if (active_) server_.listener_.Waiting(id_);
  awaitingHead_ = true;
  headDeadline_ = IdleDeadline();
  leading_ = 0;
}

common::TcpListener::Session::Step Connection::Serve() {
  std::string head;
  for (;;) {
    switch (GatherHead(head)) {
      case Head::whole:
        break;
      case Head::wait:
        return Step::park;
      case Head::end:
        return Step::end;
    }
    if (!ServeOne(head)) return Step::end;
    // Nothing more has come: a client that waited for this reply sends its next request only
    // now, so the listener's epoll tells when it is there, rather than a read that finds nothing.
    if (in_.empty()) {
      AwaitHead();
      return Step::park;
    }
  }
}

bool Connection::ServeOne(const std::string& head) {
  active_ = true;
  server_.listener_.Active(id_);

  Request req;
  std::string version;
  if (!ParseHead(head, req, version)) {
    Reply(400, "malformed request");
    return false;
  }
  const std::string connection = req.Header("Connection");
  http10_ = version == "HTTP/1.0";
  keepAlive_ = http10_ ? HasToken(connection, "keep-alive") : !HasToken(connection, "close");
  headRequest_ = req.method == "HEAD";

  // The body's framing.
  chunked_ = false;
  inChunk_ = false;
  bodyFailed_ = false;
  remaining_ = 0;
  bodyDone_ = true;
  const std::string te = req.Header("Transfer-Encoding");
  const std::string cl = req.Header("Content-Length");
  if (!te.empty() && req.HasHeader("Content-Length")) {
    // Two framings: which one a proxy in front believed cannot be known (request smuggling).
    Reply(400, "both transfer encoding and content length");
    return false;
  }
  if (!te.empty()) {
    if (!EqualNoCase(te, "chunked")) {
      Reply(501, "transfer encoding not supported");
      return false;
    }
    chunked_ = true;
    bodyDone_ = false;
  } else if (!cl.empty()) {
    auto [p, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), remaining_);
    if (ec != std::errc() || p != cl.data() + cl.size() || req.headers.count("Content-Length") > 1) {
      Reply(400, "bad content length");
      return false;
    }
    bodyDone_ = remaining_ == 0;
  }
  expectContinue_ = !bodyDone_ && EqualNoCase(req.Header("Expect"), "100-continue");

  req.conn_ = this;
  Response res;
  res.conn_ = this;
  res.headOnly_ = headRequest_;
  server_.handler_(req, res);
  if (!res.started_) res.Send(404, "404 page not found\n", "text/plain; charset=utf-8");
  FlushHead();  // a sized reply whose handler wrote none of its body
  if (res.chunked_ && !res.headOnly_) SendAll("0\r\n\r\n");

  // The unread rest of a body would be taken for the next request: a small sized rest is thrown
  // away, a large or chunked one (an endless upload) closes the connection.
  if (!bodyDone_ && !bodyFailed_ && keepAlive_) {
    if (chunked_ || remaining_ > kMaxDrainBytes) return false;
    expectContinue_ = false;  // the client may send it or not; we do not ask for it
    char buf[kReadPiece];
    const Clock::time_point drainDeadline = IdleDeadline();
    while (!bodyDone_) {
      if (!ReadBody(buf, sizeof buf, drainDeadline).ok()) return false;
    }
  }
  return keepAlive_ && !bodyFailed_;
}

void Connection::End() {
  // Close our side first and let what the client still sends arrive for a moment: closing with
  // unread data would reset the connection and could destroy the reply before it is read.
  ::shutdown(fd_, SHUT_WR);
  const auto until = Clock::now() + kLingerTime;
  char buf[kReadPiece];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    pollfd p{fd_, POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) break;
    if (::recv(fd_, buf, sizeof buf, 0) <= 0) break;
  }
}

Server::Server(Handler handler, Limits limits)
    : handler_(std::move(handler)),
      limits_(limits),
      // Evicted clients keep their task and descriptor until their handler returns (a handler
      // busy elsewhere sees the shutdown only then): they count against the task bound.
      listener_({.budget = limits.budget,
                 .exhaustedPause = kExhaustedPause,
                 .faultEnds = true,
                 .maxTasks = kTasksPerConnection * limits.budget.maxOpen}) {}

Server::~Server() {
  listener_.Stop();
  listener_.WaitForTasks();
  if (listenFd_ >= 0) ::close(listenFd_);
}

ax::Result<int> Server::Listen(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    return ax::Errorf("listen tcp %s:%d: %s", host.c_str(), port, gai_strerror(rc));
  }
  int err = 0;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    common::ListenStep failed;
    listenFd_ = common::TcpListen(a->ai_addr, a->ai_addrlen, kBacklog, &failed);
    if (listenFd_ >= 0) break;
    err = errno;
  }
  ::freeaddrinfo(found);
  if (listenFd_ < 0) return ax::Errorf("listen tcp %s:%d: %s", host.c_str(), port, std::strerror(err));
  return common::BoundPort(listenFd_);
}

ax::Error Server::Serve() {
  if (listenFd_ < 0) return ax::Error("serve: not listening");
  using Event = common::TcpListener::Event;
  common::LogThrottle acceptFailures;
  common::TcpListener::Hooks hooks;
  hooks.open = [this](int fd, common::ConnectionBudget::Id id) { return std::make_unique<Connection>(*this, id, fd); };
  hooks.prepare = [](int fd) {
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const timeval sendTimeout{kSendTimeoutS, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &sendTimeout, sizeof sendTimeout);
  };
  hooks.report = [&](Event e, const char* detail) {
    switch (e) {
      case Event::started:
        for (const std::string& line : acceptFailures.Passed()) LOGF("camera control API: %s", line.c_str());
        break;
      case Event::refused:
        for (const std::string& line : acceptFailures.Failed("connection refused: every connection busy"))
          LOGF("camera control API: %s", line.c_str());
        break;
      case Event::noTask:
        LOGF("camera control API: no task for a connection: %s", detail);
        break;
      case Event::exhausted:
        for (const std::string& line : acceptFailures.Failed(std::string("accept: ") + detail))
          LOGF("camera control API: %s; retrying", line.c_str());
        break;
    }
  };
  const common::TcpListener::Ended end = listener_.Run(listenFd_, hooks);
  switch (end.why) {
    case common::TcpListener::End::stopped:
      break;
    case common::TcpListener::End::pollFailed:
      return ax::Errorf("serve: poll: %s", std::strerror(end.err));
    case common::TcpListener::End::listenerFailed:
      return ax::Error("serve: listener failed");
    case common::TcpListener::End::acceptFailed:
      return ax::Errorf("serve: accept: %s", std::strerror(end.err));
  }
  return ax::Error("serve: server stopped");
}

void Server::Stop() { listener_.Stop(); }

size_t Server::OpenConnections() const { return listener_.Clients(); }

}  // namespace flow_ipc::http
