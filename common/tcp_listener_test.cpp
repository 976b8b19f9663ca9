// The TCP listener on a real loopback socket: each client on a task of its own, the budget's
// evictions and refusals, the wait for a whole request within its deadline, Stop, and accept
// running out of descriptors.
#include "common/tcp_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "testing/flood.h"
#include "testing/wait.h"

namespace {

using namespace std::chrono_literals;
using common::TcpListener;
using Event = TcpListener::Event;

sockaddr_in LoopbackAddress(const char* host, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, host, &a.sin_addr);
  return a;
}

// A client socket bound to `source` (an address of the loopback range), not yet connected.
int SocketFrom(const char* source) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in from = LoopbackAddress(source, 0);
  if (fd >= 0 && bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool Connect(int fd, int port) {
  const sockaddr_in to = LoopbackAddress("127.0.0.1", static_cast<uint16_t>(port));
  return connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
}

// One client connection from `source`; closed with the object.
class Client {
 public:
  Client(const char* source, int port) : fd_(SocketFrom(source)) {
    if (fd_ >= 0 && !Connect(fd_, port)) {
      close(fd_);
      fd_ = -1;
    }
  }
  explicit Client(int connectedFd) : fd_(connectedFd) {}
  ~Client() {
    if (fd_ >= 0) close(fd_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return fd_ >= 0; }
  bool Send(const std::string& text) {
    return send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == ssize_t(text.size());
  }
  // What has come so far, and whether the listener closed its side.
  void Poll() {
    char buf[256];
    for (;;) {
      const ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        got_.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) closed_ = true;
      return;
    }
  }
  bool Got(const std::string& text) {
    return testkit::WaitFor([&] {
      Poll();
      return got_.find(text) != std::string::npos;
    });
  }
  bool ClosedByListener(std::chrono::milliseconds limit = 30s) {
    return testkit::WaitFor(
        [&] {
          Poll();
          return closed_;
        },
        limit);
  }
  const std::string& got() const { return got_; }

 private:
  int fd_ = -1;
  std::string got_;
  bool closed_ = false;
};

// Echoes every byte it reads; each one is a whole request.
void Echo(TcpListener& listener, int fd, TcpListener::Id id) {
  char c;
  while (recv(fd, &c, 1, 0) == 1) {
    listener.Active(id);
    send(fd, &c, 1, MSG_NOSIGNAL);
  }
}

class Listener : public ::testing::Test {
 protected:
  // Listens on a free loopback port and runs the accept loop on a thread of its own.
  void Start(TcpListener::Options options, std::function<void(int fd, TcpListener::Id id)> serve,
             std::function<void(int fd)> prepare = {},
             std::function<std::unique_ptr<TcpListener::Session>(int fd, TcpListener::Id id)> open = {}) {
    hooks_.open = std::move(open);
    listener_ = std::make_unique<TcpListener>(options);
    const sockaddr_in any = LoopbackAddress("127.0.0.1", 0);
    common::ListenStep failed;
    listenFd_ = common::TcpListen(reinterpret_cast<const sockaddr*>(&any), sizeof any, 64, &failed);
    ASSERT_GE(listenFd_, 0) << std::strerror(errno);
    port_ = common::BoundPort(listenFd_);
    ASSERT_GT(port_, 0);
    hooks_.serve = std::move(serve);
    hooks_.prepare = std::move(prepare);
    hooks_.report = [this](Event e, const char* detail) {
      std::lock_guard lock(mu_);
      events_.push_back(e);
      details_.emplace_back(detail);
    };
    RunLoop();
  }
  void RunLoop() {
    running_ = std::thread([this] {
      runTid_ = gettid();
      ended_ = listener_->Run(listenFd_, hooks_);
      ran_ = true;
    });
  }
  void TearDown() override {
    release_ = true;
    if (listener_) listener_->Stop();
    if (running_.joinable()) running_.join();
    // Every task ends while listener_ still points at the listener: a task started late (a busy
    // machine) reads it on its way in, and reset clears it before the destructor waits.
    if (listener_) listener_->WaitForTasks();
    listener_.reset();
    if (listenFd_ >= 0) close(listenFd_);
  }
  size_t Count(Event e) {
    std::lock_guard lock(mu_);
    return static_cast<size_t>(std::count(events_.begin(), events_.end(), e));
  }
  bool ClientsAre(size_t n) {
    return testkit::WaitFor([&] { return listener_->Clients() == n; });
  }

  std::unique_ptr<TcpListener> listener_;
  TcpListener::Hooks hooks_;
  int listenFd_ = -1;
  int port_ = 0;
  std::thread running_;
  std::atomic<pid_t> runTid_{0};
  std::atomic<bool> ran_{false};
  std::atomic<bool> release_{false};  // lets tasks that hold on end
  TcpListener::Ended ended_;
  std::mutex mu_;
  std::vector<Event> events_;
  std::vector<std::string> details_;
};

TEST_F(Listener, EachClientIsServedOnATaskOfItsOwnAndClosedWhenItsTaskEnds) {
  Start({}, [](int fd, TcpListener::Id) {
    char c;
    if (recv(fd, &c, 1, 0) == 1) send(fd, &c, 1, MSG_NOSIGNAL);
  });
  Client first("127.0.0.1", port_);
  ASSERT_TRUE(ClientsAre(1));
  // The first one's task waits for its byte; the second is answered meanwhile.
  Client second("127.0.0.1", port_);
  ASSERT_TRUE(second.Send("b"));
  EXPECT_TRUE(second.Got("b"));
  EXPECT_TRUE(second.ClosedByListener());
  ASSERT_TRUE(first.Send("a"));
  EXPECT_TRUE(first.Got("a"));
  EXPECT_TRUE(first.ClosedByListener());
  EXPECT_TRUE(ClientsAre(0));
  EXPECT_TRUE(testkit::WaitFor([&] { return Count(Event::started) == 2; }));
  EXPECT_EQ(Count(Event::refused), 0u);
}

// A task's stack is the options' size, 1 MiB unless told: the budget's hundreds of tasks then fit
// in a 32-bit address space beside the rest of the program (the system's 8 MiB would not).
size_t TaskStackBytes(pthread_t thread) {
  pthread_attr_t attr;
  size_t bytes = 0;
  if (pthread_getattr_np(thread, &attr) == 0) {
    pthread_attr_getstacksize(&attr, &bytes);
    pthread_attr_destroy(&attr);
  }
  return bytes;
}

TEST(ListenerTasks, EachRunsOnAStackOfTheSizeTheOptionsGiveAMebibyteUnlessTold) {
  // The smaller first: the thread library may give a task a cached stack of up to four times
  // the size asked for.
  for (size_t asked : {size_t{256} << 10, size_t{0}}) {
    SCOPED_TRACE(asked);
    TcpListener::Options options;
    if (asked > 0) options.taskStackBytes = asked;
    TcpListener listener(options);
    const sockaddr_in any = LoopbackAddress("127.0.0.1", 0);
    common::ListenStep failed;
    const int fd = common::TcpListen(reinterpret_cast<const sockaddr*>(&any), sizeof any, 8, &failed);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    std::atomic<size_t> stack{0};
    TcpListener::Hooks hooks;
    hooks.serve = [&](int client, TcpListener::Id) {
      stack = TaskStackBytes(pthread_self());
      send(client, "s", 1, MSG_NOSIGNAL);
    };
    std::thread run([&] { listener.Run(fd, hooks); });
    {
      Client c("127.0.0.1", common::BoundPort(fd));
      EXPECT_TRUE(c.Got("s"));
    }
    listener.Stop();
    run.join();
    listener.WaitForTasks();
    close(fd);
    // The size asked for, rounded up to whole pages.
    const size_t want = asked > 0 ? asked : TcpListener::kDefaultTaskStackBytes;
    EXPECT_GE(stack.load(), want);
    EXPECT_LT(stack.load(), want + (64 << 10));
  }
}

// Room for 24, 4 of them the local host's own: 20 shared.
TcpListener::Options FairShare() {
  TcpListener::Options options;
  options.budget = {.maxOpen = 24, .localRoom = 4, .idleTimeout = {}};
  return options;
}

using Clients = std::vector<std::unique_ptr<Client>>;

// `n` clients from `source`, each made busy by one echoed byte, in order (the first is then the
// least recently active).
void OpenBusy(Clients& out, const char* source, int port, int n) {
  for (int i = 0; i < n; ++i) {
    out.push_back(std::make_unique<Client>(source, port));
    ASSERT_TRUE(out.back()->connected());
    ASSERT_TRUE(out.back()->Send("a"));
    ASSERT_TRUE(out.back()->Got("a")) << source << " " << i;
  }
}

TEST_F(Listener, ALoneHostIsServedOnAllTheRoomItFinds) {
  Start(FairShare(), [this](int fd, TcpListener::Id id) { Echo(*listener_, fd, id); });
  Clients lone;
  OpenBusy(lone, "127.0.0.2", port_, 20);
  ASSERT_TRUE(ClientsAre(20));
  for (auto& c : lone) {
    ASSERT_TRUE(c->Send("b"));
    EXPECT_TRUE(c->Got("ab"));
  }
  EXPECT_EQ(Count(Event::refused), 0u);
  // Full: with all of them busy, its next one is refused and they stay.
  Client over("127.0.0.2", port_);
  EXPECT_TRUE(over.ClosedByListener());
  EXPECT_TRUE(over.got().empty());
  for (auto& c : lone) {
    ASSERT_TRUE(c->Send("c"));
    EXPECT_TRUE(c->Got("abc"));
  }
}

TEST_F(Listener, ASecondHostsNewcomerTakesThePlaceOfTheBiggestHoldersLeastRecentlyActive) {
  Start(FairShare(), [this](int fd, TcpListener::Id id) { Echo(*listener_, fd, id); });
  Clients first;
  OpenBusy(first, "127.0.0.2", port_, 20);
  ASSERT_TRUE(first[0]->Send("b"));
  ASSERT_TRUE(first[0]->Got("ab"));  // the second is now the least recently active
  Client newcomer("127.0.0.3", port_);
  ASSERT_TRUE(newcomer.Send("n"));
  EXPECT_TRUE(newcomer.Got("n"));
  EXPECT_TRUE(first[1]->ClosedByListener());
  for (size_t i : {size_t{0}, size_t{2}, size_t{19}}) {
    ASSERT_TRUE(first[i]->Send("c"));
    EXPECT_TRUE(first[i]->Got("c")) << i;
  }
  EXPECT_EQ(Count(Event::refused), 0u);
}

TEST_F(Listener, TheLoopbackRoomHoldsAgainstEveryOtherAddress) {
  Start(FairShare(), [this](int fd, TcpListener::Id id) { Echo(*listener_, fd, id); });
  Clients lan;
  for (const char* source : {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"}) OpenBusy(lan, source, port_, 5);
  ASSERT_TRUE(ClientsAre(20));
  Clients local;
  OpenBusy(local, "127.0.0.1", port_, 4);
  // Newcomers from further hosts take places of the LAN's, never of the local host's.
  Clients more;
  for (const char* source : {"127.0.0.6", "127.0.0.7", "127.0.0.8", "127.0.0.9"}) OpenBusy(more, source, port_, 3);
  for (auto& c : local) {
    ASSERT_TRUE(c->Send("b"));
    EXPECT_TRUE(c->Got("ab"));
  }
  EXPECT_TRUE(testkit::WaitFor([&] {
    size_t closed = 0;
    for (auto& c : lan) closed += c->ClosedByListener(0ms);
    return closed == 12;
  }));
}

// Each flood connection sends one byte (its upload head), which makes it busy, and then nothing.
TEST_F(Listener, SixteenHostsOfStalledUploadsLeaveAFreshHostAndLoopbackServed) {
  TcpListener::Options options;
  options.budget = {.maxOpen = 64, .localRoom = 8, .idleTimeout = {}};
  Start(options, [this](int fd, TcpListener::Id id) { Echo(*listener_, fd, id); });
  Clients flood;
  for (int round = 0; round < 30; ++round) {
    for (int host = 10; host < 26; ++host) {
      const std::string source = "127.0.0." + std::to_string(host);
      flood.push_back(std::make_unique<Client>(source.c_str(), port_));
      if (flood.back()->connected()) flood.back()->Send("u");
    }
  }
  for (const char* source : {"127.0.0.100", "127.0.0.1"}) {
    for (int i = 0; i < 3; ++i) {
      Client c(source, port_);
      ASSERT_TRUE(c.Send("x"));
      EXPECT_TRUE(c.Got("x")) << source << " " << i;
    }
  }
  // The flood holds no more than the shared room.
  EXPECT_TRUE(testkit::WaitFor([&] { return listener_->Clients() <= 56; }));
}

TEST_F(Listener, AClientStartFailingInAnyWayLeavesNoDescriptorAndNoCount) {
  struct Case {
    const char* name;
    std::function<void()> fail;
    const char* detail;
  };
  const Case cases[] = {
      {"a runtime error", [] { throw std::runtime_error("no socket options"); }, "no socket options"},
      {"out of memory", [] { throw std::bad_alloc(); }, "std::bad_alloc"},
      {"something else", [] { throw 42; }, "unknown failure"},
  };
  std::atomic<const Case*> failing{nullptr};
  Start(
      {}, [](int fd, TcpListener::Id) { send(fd, "hi", 2, MSG_NOSIGNAL); },
      [&](int) {
        if (const Case* c = failing.load()) c->fail();
      });
  {
    Client warm("127.0.0.1", port_);  // the listener's own descriptors exist from here on
    ASSERT_TRUE(warm.Got("hi"));
  }
  ASSERT_TRUE(ClientsAre(0));
  const size_t fds = testkit::CountEntries("/proc/self/fd");
  size_t failed = 0;
  for (const Case& c : cases) {
    failing = &c;
    {
      Client refused("127.0.0.1", port_);
      EXPECT_TRUE(refused.ClosedByListener()) << c.name;
      EXPECT_TRUE(refused.got().empty()) << c.name;
    }
    ++failed;
    EXPECT_TRUE(testkit::WaitFor([&] { return Count(Event::noTask) == failed; })) << c.name;
    EXPECT_TRUE(ClientsAre(0)) << c.name;
    EXPECT_TRUE(testkit::WaitFor([&] { return testkit::CountEntries("/proc/self/fd") == fds; }))
        << c.name << ": " << testkit::CountEntries("/proc/self/fd") << " descriptors, from " << fds;
    std::lock_guard lock(mu_);
    EXPECT_EQ(details_.back(), c.detail) << c.name;
  }
  failing = nullptr;
  Client served("127.0.0.1", port_);
  EXPECT_TRUE(served.Got("hi"));
  // No task is counted that never ran: the wait for them ends.
  listener_->Stop();
  auto waited = std::async(std::launch::async, [&] { listener_->WaitForTasks(); });
  EXPECT_TRUE(testkit::WaitFor([&] { return waited.wait_for(0s) == std::future_status::ready; }));
}

// The system call a thread of this process is blocked in, -1 when it runs or cannot be read.
long BlockedIn(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  return in >> number ? number : -1;
}

TEST_F(Listener, StopEndsRunWhenAnotherTookTheConnectionItsPollSaw) {
  // The test sees Run held by the system call its thread waits in (/proc/<tid>/syscall); under
  // qemu-user that is the emulator's own call, in the host's numbering.
  if (const char* emulator = testkit::Emulator()) {
    GTEST_SKIP() << "under " << emulator << " a thread's system call is the emulator's, in the host's numbering";
  }
  TcpListener::Options options;
  options.budget.idleTimeout = 1ms;
  Start(options, [](int fd, TcpListener::Id) {
    char c;
    while (recv(fd, &c, 1, 0) > 0) {
    }
  });
  // Run is held between its poll and its accept: the idle client it shuts down there waits for
  // the registry, which the test holds meanwhile.
  // Its look at idle clients may come first and shut the client down: then another is tried.
  std::atomic<bool> holding{false};
  std::atomic<bool> release{false};
  std::atomic<bool> missed{false};
  std::unique_ptr<Client> idle;
  std::thread holder;
  for (int tries = 0; !holding && tries < 20; ++tries) {
    if (holder.joinable()) holder.join();
    idle = std::make_unique<Client>("127.0.0.1", port_);
    ASSERT_TRUE(testkit::WaitFor([&] { return listener_->WithNewest([](int) { return 0; }) == 0; }));
    missed = false;
    holder = std::thread([&] {
      missed = listener_->WithNewest([&](int) {
        holding = true;
        testkit::WaitFor([&] { return release.load(); });
        return 0;
      }) < 0;
    });
    ASSERT_TRUE(testkit::WaitFor([&] { return holding || missed; }));
    if (missed) holder.join();
  }
  ASSERT_TRUE(holding);
  Client taken("127.0.0.1", port_);
  ASSERT_TRUE(testkit::WaitFor([&] { return BlockedIn(runTid_) == SYS_futex; }));
  // Another accepting task on the same socket (a second process, say) takes the connection.
  int stolen = -1;
  EXPECT_TRUE(testkit::WaitFor([&] { return (stolen = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0; }));
  if (stolen >= 0) close(stolen);
  release = true;
  holder.join();
  EXPECT_TRUE(idle->ClosedByListener());
  listener_->Stop();
  EXPECT_TRUE(testkit::WaitFor([&] { return ran_.load(); }));
  if (!ran_) Client unblock("127.0.0.1", port_);  // a blocked accept: let it end
  running_.join();
  EXPECT_EQ(ended_.why, TcpListener::End::stopped);
}

TEST_F(Listener, OneClientStillEndingPerAddressHoldsBackItsNextNewcomer) {
  TcpListener::Options options;
  options.budget = {.maxOpen = 4, .maxPerPeer = 1, .idleTimeout = {}};
  options.oneEndingPerPeer = true;
  Start(options, [this](int fd, TcpListener::Id) {
    char c;
    while (recv(fd, &c, 1, 0) > 0) {
    }
    testkit::WaitFor([&] { return release_.load(); });  // shut down, and slow to end
  });
  Client first("127.0.0.1", port_);
  ASSERT_TRUE(ClientsAre(1));
  Client second("127.0.0.1", port_);  // replaces the first, which still ends
  EXPECT_TRUE(first.ClosedByListener());
  ASSERT_TRUE(ClientsAre(2));
  Client third("127.0.0.1", port_);
  EXPECT_TRUE(third.ClosedByListener());
  EXPECT_TRUE(testkit::WaitFor([&] { return Count(Event::refused) == 1; }));
  release_ = true;
  ASSERT_TRUE(ClientsAre(1));
  Client fourth("127.0.0.1", port_);  // the first has ended: it replaces the second
  EXPECT_TRUE(second.ClosedByListener());
  EXPECT_TRUE(ClientsAre(1));
  EXPECT_EQ(Count(Event::refused), 1u);
}

TEST(WaitInput, AnswersReadyOnInputOrItsEndAndTimedOutAtTheDeadline) {
  struct Case {
    const char* name;
    const char* sent;  // nullptr: nothing
    bool peerCloses;
    std::chrono::milliseconds deadline;
    common::Input want;
  };
  const Case cases[] = {
      {"bytes waiting", "a", false, 10s, common::Input::ready},
      {"the peer's end", nullptr, true, 10s, common::Input::ready},
      {"silence until the deadline", nullptr, false, 50ms, common::Input::timedOut},
      {"a deadline already past", "a", false, -1ms, common::Input::timedOut},
  };
  for (const Case& c : cases) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    if (c.sent != nullptr) {
      ASSERT_EQ(send(sv[1], c.sent, std::strlen(c.sent), MSG_NOSIGNAL), 1);
    }
    if (c.peerCloses) shutdown(sv[1], SHUT_WR);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(common::WaitInput(sv[0], start + c.deadline), c.want) << c.name;
    if (c.want == common::Input::timedOut && c.deadline > 0ms) {
      EXPECT_GE(std::chrono::steady_clock::now() - start, c.deadline) << c.name;
    }
    close(sv[0]);
    close(sv[1]);
  }
}

constexpr auto kFirstRequest = 300ms;

TEST_F(Listener, AClientWithoutAWholeRequestByItsDeadlineIsClosedHoweverItTrickles) {
  Start({}, [](int fd, TcpListener::Id) {
    const auto deadline = std::chrono::steady_clock::now() + kFirstRequest;
    std::string got;
    while (got.find('\n') == std::string::npos) {
      if (common::WaitInput(fd, deadline) != common::Input::ready) return;
      char buf[64];
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      got.append(buf, static_cast<size_t>(n));
    }
    send(fd, "ok\n", 3, MSG_NOSIGNAL);
  });
  Client prompt("127.0.0.1", port_);
  ASSERT_TRUE(prompt.Send("hello\n"));
  EXPECT_TRUE(prompt.Got("ok\n"));

  // Read before the connect: the handler's deadline runs from the accept, which a busy machine
  // can let come before this thread sees its connect return.
  const auto start = std::chrono::steady_clock::now();
  Client slow("127.0.0.1", port_);
  bool closed = false;
  // A byte every 50 ms or so, never a whole line, for 10 s at most.
  for (int i = 0; i < 200 && !closed; ++i) {
    closed = !slow.Send("a") || slow.ClosedByListener(50ms);
  }
  EXPECT_TRUE(closed);
  EXPECT_GE(std::chrono::steady_clock::now() - start, kFirstRequest);
  EXPECT_TRUE(slow.got().empty()) << slow.got();
}

TEST_F(Listener, StopEndsRunAndEveryClientAndResetReopens) {
  Start({}, [this](int fd, TcpListener::Id id) { Echo(*listener_, fd, id); });
  Client a("127.0.0.1", port_);
  Client b("127.0.0.2", port_);
  ASSERT_TRUE(a.Send("a"));
  ASSERT_TRUE(a.Got("a"));
  ASSERT_TRUE(ClientsAre(2));
  listener_->Stop();
  EXPECT_TRUE(testkit::WaitFor([&] { return ran_.load(); }));
  running_.join();
  EXPECT_EQ(ended_.why, TcpListener::End::stopped);
  EXPECT_TRUE(a.ClosedByListener());
  EXPECT_TRUE(b.ClosedByListener());
  listener_->WaitForTasks();
  EXPECT_EQ(listener_->Clients(), 0u);
  EXPECT_EQ(listener_->WithNewest([](int) { return 0; }), -1);
  // A stopped listener's Run answers at once.
  EXPECT_EQ(listener_->Run(listenFd_, hooks_).why, TcpListener::End::stopped);

  listener_->Reset();
  ran_ = false;
  RunLoop();
  Client c("127.0.0.1", port_);
  ASSERT_TRUE(c.Send("c"));
  EXPECT_TRUE(c.Got("c"));
  EXPECT_EQ(listener_->WithNewest([](int fd) { return fd >= 0 ? 1 : 0; }), 1);
}

// Echoes the bytes it finds, each one a whole request, on whichever worker has it; parked in
// between, due `silence` after its last byte.
class EchoSession : public TcpListener::Session {
 public:
  EchoSession(TcpListener& listener, int fd, TcpListener::Id id, std::chrono::milliseconds silence)
      : listener_(listener), fd_(fd), id_(id), silence_(silence), due_(TcpListener::Clock::now() + silence) {}
  Step Serve() override {
    char buf[64];
    for (;;) {
      const ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (n <= 0) return Step::end;
      listener_.Active(id_);
      send(fd_, buf, static_cast<size_t>(n), MSG_NOSIGNAL);
    }
    listener_.Waiting(id_);
    due_ = TcpListener::Clock::now() + silence_;
    return Step::park;
  }
  TcpListener::Clock::time_point Deadline() const override { return due_; }

 private:
  TcpListener& listener_;
  const int fd_;
  const TcpListener::Id id_;
  const std::chrono::milliseconds silence_;
  TcpListener::Clock::time_point due_;
};

TEST_F(Listener, ParkedClientsAreServedByThePoolEvictedOrSilentOnesClosedAndStopEndsTheRest) {
  TcpListener::Options options;
  options.budget.maxOpen = 2;
  options.budget.idleTimeout = {};
  Start(options, {}, {}, [this](int fd, TcpListener::Id id) {
    // The first two are kept as long as they like; the rest fall silent after kSilence.
    const std::chrono::milliseconds silence = id <= 2 ? 1h : 700ms;
    return std::make_unique<EchoSession>(*listener_, fd, id, silence);
  });
  Client a("127.0.0.1", port_);
  Client b("127.0.0.1", port_);
  ASSERT_TRUE(a.Send("a1"));
  ASSERT_TRUE(a.Got("a1"));
  ASSERT_TRUE(b.Send("b1"));
  ASSERT_TRUE(b.Got("b1"));
  ASSERT_TRUE(a.Send("a2"));  // served again after it was parked
  ASSERT_TRUE(a.Got("a2"));
  // The server is full: a newcomer takes the place of the idlest parked one, which is closed.
  Client c("127.0.0.1", port_);
  EXPECT_TRUE(b.ClosedByListener());
  ASSERT_TRUE(c.Send("c1"));
  EXPECT_TRUE(c.Got("c1"));
  // One silent past its deadline is closed while parked; the one kept stays open.
  EXPECT_TRUE(c.ClosedByListener());
  ASSERT_TRUE(a.Send("a3"));
  ASSERT_TRUE(a.Got("a3"));
  // Stop ends the parked one, Run, and every worker.
  listener_->Stop();
  EXPECT_TRUE(a.ClosedByListener());
  running_.join();
  EXPECT_EQ(ended_.why, TcpListener::End::stopped);
  listener_->WaitForTasks();
  EXPECT_EQ(listener_->Clients(), 0u);
}

// Lowers the descriptor limit of this process so that no further descriptor can be made, and
// restores it when gone.
class NoMoreDescriptors {
 public:
  explicit NoMoreDescriptors(int anyOpen) {
    getrlimit(RLIMIT_NOFILE, &saved_);
    const int lowestFree = dup(anyOpen);  // every number below it is in use
    if (lowestFree >= 0) close(lowestFree);
    rlimit low = saved_;
    low.rlim_cur = static_cast<rlim_t>(lowestFree);
    ok_ = lowestFree > 0 && setrlimit(RLIMIT_NOFILE, &low) == 0;
  }
  ~NoMoreDescriptors() { Restore(); }
  void Restore() { setrlimit(RLIMIT_NOFILE, &saved_); }
  bool ok() const { return ok_; }

 private:
  rlimit saved_{};
  bool ok_ = false;
};

TEST_F(Listener, RunningOutOfDescriptorsIsWaitedOutWithTheConnectionLeftQueued) {
  TcpListener::Options options;
  options.exhaustedPause = 20ms;
  Start(options, [](int fd, TcpListener::Id) { send(fd, "hi", 2, MSG_NOSIGNAL); });
  const int fd = SocketFrom("127.0.0.1");
  ASSERT_GE(fd, 0);
  Client waiting(fd);
  // The listener's task running first: the sanitizers' own checks on a task's start need a
  // descriptor too.
  ASSERT_TRUE(testkit::WaitFor([&] { return runTid_.load() != 0; }));
  {
    NoMoreDescriptors limit(fd);
    ASSERT_TRUE(limit.ok());
    ASSERT_TRUE(Connect(fd, port_));  // queued: accept cannot make its descriptor
    EXPECT_TRUE(testkit::WaitFor([&] { return Count(Event::exhausted) >= 2; }));  // tried, paused, tried again
  }
  EXPECT_TRUE(waiting.Got("hi"));
  EXPECT_TRUE(testkit::WaitFor([&] { return Count(Event::started) == 1; }));
  EXPECT_FALSE(ran_.load());  // still accepting
  std::lock_guard lock(mu_);
  EXPECT_EQ(details_.front(), std::strerror(EMFILE));
}

}  // namespace
