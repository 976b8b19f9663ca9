// The API's HTTP/1.1 server on loopback with raw sockets: keep-alive and pipelining, chunked
// bodies both ways, the 100-continue reply, malformed framing, the head limit, the idle
// time-out and the connection budget.
#include "visiond/flow_ipc/api_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "testing/wait.h"

namespace {

using namespace std::chrono_literals;
using flow_ipc::http::Request;
using flow_ipc::http::Response;

// How long a reply or a close may take on a busy machine.
constexpr auto kDeadline = 30s;

class Client {
 public:
  explicit Client(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool connected() const { return connected_; }
  void Send(const std::string& s) { ASSERT_EQ(::send(fd_, s.data(), s.size(), MSG_NOSIGNAL), ssize_t(s.size())); }
  // Sends what it can; false once the server has gone.
  bool TrySend(const std::string& s) { return ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL) == ssize_t(s.size()); }
  // Whether the server has closed its side by now (no waiting beyond what already arrived).
  bool ClosedAlready() {
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 0) <= 0) return false;
      char buf[4096];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return true;
      got_.append(buf, static_cast<size_t>(n));
    }
  }
  // Reads until `want` has arrived, the peer closed, or kDeadline passed.
  std::string ReadUntil(const std::string& want) {
    testkit::WaitFor([&] { return got_.find(want) != std::string::npos || !ReadSome(100); }, kDeadline);
    return got_;
  }
  // True when the server closed the connection within kDeadline.
  bool ClosedByServer() {
    return testkit::WaitFor([&] { return !ReadSome(100); }, kDeadline);
  }
  const std::string& got() const { return got_; }

 private:
  bool ReadSome(int ms) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return true;
    char buf[4096];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    got_.append(buf, static_cast<size_t>(n));
    return true;
  }
  int fd_ = -1;
  bool connected_ = false;
  std::string got_;
};

void Handle(Request& req, Response& res) {
  if (req.path == "/echo") {
    ax::Result<std::string> body = req.ReadAll(1024);
    if (!body.ok()) return res.Send(400, body.error().str());
    return res.Send(200, req.rawQuery + ":" + *body, "text/plain");
  }
  if (req.path == "/stream") {
    res.Begin(200, -1);
    res.Write("a\n");
    res.Write("b\n");
    return;
  }
  if (req.path == "/upload") {
    // A pause in the upload may span several of a test's waits for closes (kDeadline each).
    char buf[64];
    size_t total = 0;
    for (;;) {
      ax::Result<size_t> n = req.ReadBody(buf, sizeof buf, std::chrono::steady_clock::now() + 4 * kDeadline);
      if (!n.ok()) return res.Send(400, n.error().str());
      if (*n == 0) break;
      total += *n;
    }
    return res.Send(200, std::to_string(total));
  }
}

class Http : public ::testing::Test {
 protected:
  void Start(flow_ipc::http::Limits limits = {}) {
    server_ = std::make_unique<flow_ipc::http::Server>(Handle, limits);
    ax::Result<int> port = server_->Listen("127.0.0.1", 0);
    ASSERT_TRUE(port.ok()) << port.error().str();
    port_ = *port;
    serving_ = std::thread([this] { server_->Serve(); });
  }
  void TearDown() override {
    if (server_) server_->Stop();
    if (serving_.joinable()) serving_.join();
    server_.reset();
  }
  std::unique_ptr<flow_ipc::http::Server> server_;
  std::thread serving_;
  int port_ = 0;
};

TEST_F(Http, PipelinedRequestsAreAnsweredInOrderOnOneConnection) {
  Start();
  Client c(port_);
  ASSERT_TRUE(c.connected());
  c.Send(
      "GET /echo?1 HTTP/1.1\r\nHost: x\r\n\r\nPOST /echo?2 HTTP/1.1\r\nContent-Length: 3\r\n\r\nabcGET /none "
      "HTTP/1.1\r\n\r\n");
  const std::string got = c.ReadUntil("404 page not found\n");
  const size_t first = got.find("1:");
  const size_t second = got.find("2:abc");
  ASSERT_NE(first, std::string::npos) << got;
  ASSERT_NE(second, std::string::npos) << got;
  EXPECT_LT(first, second);
  EXPECT_NE(got.find("HTTP/1.1 404 Not Found"), std::string::npos) << got;
  EXPECT_NE(got.find("Content-Type: text/plain\r\n"), std::string::npos);
}

TEST_F(Http, ChunkedBodiesBothWays) {
  Start();
  Client c(port_);
  c.Send(
      "PUT /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\nExpect: 100-continue\r\n\r\n"
      "3;ext=1\r\nabc\r\n2\r\nde\r\n0\r\nTrailer: x\r\n\r\n");
  std::string got = c.ReadUntil(":abcde");
  EXPECT_EQ(got.rfind("HTTP/1.1 100 Continue\r\n\r\n", 0), 0u) << got;
  EXPECT_NE(got.find(":abcde"), std::string::npos) << got;
  Client s(port_);
  s.Send("GET /stream HTTP/1.1\r\n\r\n");
  got = s.ReadUntil("0\r\n\r\n");
  EXPECT_NE(got.find("Transfer-Encoding: chunked\r\n\r\n2\r\na\n\r\n2\r\nb\n\r\n0\r\n\r\n"), std::string::npos) << got;
}

TEST_F(Http, MalformedRequestsAreRefusedAndTheConnectionCloses) {
  flow_ipc::http::Limits limits;
  limits.maxHeadBytes = 1024;
  Start(limits);
  struct Case {
    const char* name;
    std::string request;
    const char* status;
    bool closes = true;
  };
  const Case cases[] = {
      {"bad chunk length", "PUT /upload HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nab\r\n", "HTTP/1.1 400"},
      {"chunk without its end", "PUT /upload HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabX\r\n",
       "HTTP/1.1 400"},
      {"head too large", "GET /echo HTTP/1.1\r\nX: " + std::string(2000, 'a') + "\r\n\r\n", "HTTP/1.1 431"},
      {"no version", "GET /echo\r\n\r\n", "HTTP/1.1 400"},
      {"bad header", "GET /echo HTTP/1.1\r\nno colon\r\n\r\n", "HTTP/1.1 400"},
      {"bad length", "POST /echo HTTP/1.1\r\nContent-Length: -5\r\n\r\n", "HTTP/1.1 400"},
      {"body too large", "POST /echo HTTP/1.1\r\nContent-Length: 2000\r\n\r\n" + std::string(2000, 'b'), "HTTP/1.1 400",
       false},  // the rest is read and thrown away: the connection stays usable
      {"unknown coding", "POST /echo HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", "HTTP/1.1 501"},
      {"both framings", "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\nabc",
       "HTTP/1.1 400"},
      {"bare CR in the query", "GET /echo?a\rLocation:%20x HTTP/1.1\r\n\r\n", "HTTP/1.1 400"},
      {"control byte in a header", "GET /echo HTTP/1.1\r\nX: a\x01b\r\n\r\n", "HTTP/1.1 400"},
      {"empty lines count toward the head", std::string(2000, '\n') + "GET /echo HTTP/1.1\r\n\r\n", "HTTP/1.1 431"},
  };
  for (const Case& c : cases) {
    Client cl(port_);
    cl.Send(c.request);
    if (c.closes) {
      EXPECT_TRUE(cl.ClosedByServer()) << c.name;
    } else {
      cl.ReadUntil("\r\n\r\n");
    }
    EXPECT_EQ(cl.got().rfind(c.status, 0), 0u) << c.name << ": " << cl.got();
  }
  // HTTP/1.0 closes after its reply unless it asks to stay.
  Client old(port_);
  old.Send("GET /echo HTTP/1.0\r\n\r\n");
  EXPECT_TRUE(old.ClosedByServer());
  EXPECT_NE(old.got().find("Connection: close"), std::string::npos) << old.got();
}

TEST_F(Http, SilentConnectionsAreClosedAndTheBudgetEvictsIdleOnesOnly) {
  flow_ipc::http::Limits limits;
  limits.idleTimeout = 300ms;
  limits.budget.maxOpen = 4;
  limits.budget.localRoom = 0;
  Start(limits);
  // One that made a request and one untimed upload stay while silent ones come and go: with
  // the server full, a further one from the same host takes the place of its oldest idle one.
  Client active(port_);
  active.Send("GET /echo?a HTTP/1.1\r\n\r\n");
  active.ReadUntil("a:");
  Client upload(port_);
  upload.Send("PUT /upload HTTP/1.1\r\nTransfer-Encoding: chunked\r\nExpect: 100-continue\r\n\r\n");
  upload.ReadUntil("100 Continue\r\n\r\n");  // its head was read: it no longer counts as idle
  upload.Send("1\r\nx\r\n");
  Client silent1(port_), silent2(port_), silent3(port_);
  EXPECT_TRUE(silent1.ClosedByServer());  // evicted by the third, or timed out
  EXPECT_TRUE(silent3.ClosedByServer());  // timed out
  EXPECT_TRUE(active.ClosedByServer());   // kept-alive and silent for the idle time-out
  upload.Send("2\r\nyz\r\n0\r\n\r\n");
  EXPECT_NE(upload.ReadUntil("\r\n\r\n3").find("\r\n\r\n3"), std::string::npos) << upload.got();
}

TEST_F(Http, AHeadTrickledAByteAtATimeMustStillArriveWithinTheIdleTimeOut) {
  flow_ipc::http::Limits limits;
  limits.idleTimeout = 1s;
  Start(limits);
  Client slow(port_);
  // A byte every 250 ms, well inside the time-out each, until the server hangs up: the head is
  // never whole (it is longer than the bytes sent within the wait), and a gap never reaches the
  // idle time-out, so only the head's own limit can close the connection.
  const std::string head = "GET /echo?slow HTTP/1.1\r\nHost: x\r\nX: " + std::string(200, 'a') + "\r\n\r\n";
  const auto t0 = std::chrono::steady_clock::now();
  size_t sent = 0;
  const bool closed = testkit::WaitFor(
      [&] {
        if (sent + 1 < head.size() && !slow.TrySend(head.substr(sent++, 1))) return true;
        return slow.ClosedAlready();
      },
      kDeadline, 250ms);
  EXPECT_TRUE(closed)
      << "still open after "
      << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count() << " ms";
  EXPECT_EQ(slow.got().find("slow"), std::string::npos) << slow.got();
}

TEST_F(Http, StopEndsServingWithAStreamAndAnUploadOpen) {
  Start();
  Client upload(port_);
  upload.Send("PUT /upload HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n");
  Client plain(port_);
  plain.Send("GET /echo HTTP/1.1\r\n\r\n");
  plain.ReadUntil(":");
  server_->Stop();
  serving_.join();
  EXPECT_TRUE(upload.ClosedByServer());
  EXPECT_TRUE(plain.ClosedByServer());
  server_.reset();  // waits for every connection's task
}

}  // namespace
