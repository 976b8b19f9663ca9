#include "common/tcp_listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace common {
namespace {

constexpr int kExpiryLookMs = 1000;                   // how often idle clients are looked at
constexpr long long kLongestPollMs = 60 * 60 * 1000;  // one poll's wait at most

// An IPv4 host reaching a dual-stack listener is named by its IPv4 address, so that it counts as
// one host whichever way it came.
std::string PeerAddress(const sockaddr_storage& addr) {
  char host[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(addr).sin_addr, host, sizeof host);
  } else if (addr.ss_family == AF_INET6) {
    const in6_addr& a = reinterpret_cast<const sockaddr_in6&>(addr).sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&a)) {
      inet_ntop(AF_INET, &a.s6_addr[12], host, sizeof host);
    } else {
      inet_ntop(AF_INET6, &a, host, sizeof host);
    }
  }
  return host;
}

// A failure of the one connection accept took from the queue: the next may do.
bool OfOneConnection(int e) { return e == EINTR || e == EAGAIN || e == ECONNABORTED || e == EPROTO || e == EPERM; }

bool OutOfDescriptors(int e) { return e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM; }

}  // namespace

int TcpListen(const sockaddr* addr, socklen_t length, int backlog, ListenStep* failed) {
  const int fd = ::socket(addr->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *failed = ListenStep::socket;
    return -1;
  }
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  const bool bound = ::bind(fd, addr, length) == 0;
  if (!bound || ::listen(fd, backlog) != 0) {
    *failed = bound ? ListenStep::listen : ListenStep::bind;
    const int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

int BoundPort(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  return addr.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6&>(addr).sin6_port)
                                    : ntohs(reinterpret_cast<sockaddr_in&>(addr).sin_port);
}

Input WaitInput(int fd, std::chrono::steady_clock::time_point deadline) {
  pollfd p{fd, POLLIN, 0};
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return Input::timedOut;
    const int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, kLongestPollMs)));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Input::failed;
    return r == 0 ? Input::timedOut : Input::ready;
  }
}

TcpListener::TcpListener(Options options) : options_(options), budget_(options.budget) {
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
}

TcpListener::~TcpListener() {
  Stop();
  WaitForTasks();
  for (int fd : wake_) {
    if (fd >= 0) ::close(fd);
  }
}

TcpListener::Ended TcpListener::Run(int listenFd, const Hooks& hooks) {
  // Without idle time-outs nothing needs looking at but a newcomer or Stop; without the wake-up
  // pipe Stop is seen at the next look.
  const bool looks = budget_.limits().idleTimeout > Clock::duration::zero() || wake_[0] < 0;
  // Non-blocking, so that an accept finding nothing after poll said readable (another process
  // took the connection, or it went before we came) returns to the poll that Stop wakes.
  if (const int flags = ::fcntl(listenFd, F_GETFL); flags >= 0 && (flags & O_NONBLOCK) == 0) {
    ::fcntl(listenFd, F_SETFL, flags | O_NONBLOCK);
  }
  for (;;) {
    if (Stopped()) return {End::stopped, 0};
    pollfd p[2] = {{listenFd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    const int r = ::poll(p, wake_[0] >= 0 ? 2 : 1, looks ? kExpiryLookMs : -1);
    if (r < 0 && errno != EINTR) {
      const int e = errno;
      if (options_.faultEnds) return {End::pollFailed, e};
      Pause();
      continue;
    }
    ShutExpired();
    if (r <= 0 || (p[0].revents & POLLIN) == 0) {
      if ((p[0].revents & (POLLERR | POLLNVAL)) != 0) {
        if (options_.faultEnds) return {End::listenerFailed, 0};
        Pause();
      }
      continue;
    }
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    const int fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      const int e = errno;
      if (OfOneConnection(e)) continue;
      if (OutOfDescriptors(e)) {
        // The waiting connection stays queued for the next try.
        if (hooks.report) hooks.report(Event::exhausted, std::strerror(e));
        Pause();
      } else if (!options_.faultEnds) {
        Pause();
      } else {
        return {End::acceptFailed, e};
      }
      continue;
    }
    Id id = 0;
    bool admitted = false;
    {
      std::lock_guard lock(mu_);
      id = ++nextId_;
      admitted = AdmitLocked(fd, id, PeerAddress(addr));
      if (admitted) ++tasks_;
    }
    if (!admitted) {
      ::close(fd);  // no task has it yet
      if (hooks.report) hooks.report(Event::refused, "");
      continue;
    }
    // Whatever fails before the task has the client (its socket options, a copy of the handler,
    // the thread itself) leaves its descriptor and its count to us.
    // The reason is copied: an exception's text goes with the exception at the end of its handler.
    std::optional<std::string> noTask;
    try {
      if (hooks.prepare) hooks.prepare(fd);
      if (const int err = StartTask(std::make_unique<Task>(Task{this, fd, id, hooks.serve})))
        noTask = std::strerror(err);
    } catch (const std::exception& e) {
      noTask = e.what();
    } catch (...) {
      noTask = "unknown failure";
    }
    if (noTask) {
      Forget(id, fd);
      if (hooks.report) hooks.report(Event::noTask, noTask->c_str());
      continue;
    }
    if (hooks.report) hooks.report(Event::started, "");
  }
}

bool TcpListener::AdmitLocked(int fd, Id id, const std::string& peer) {
  if (stopped_) return false;
  // The local host's own room holds for tasks too: evicted clients still ending elsewhere do
  // not keep it out.
  const size_t ownRoom = IsLocalPeer(peer) ? budget_.limits().localRoom : 0;
  if (options_.maxTasks > 0 && clients_.size() >= options_.maxTasks + ownRoom) return false;
  if (options_.oneEndingPerPeer) {
    for (const auto& [other, c] : clients_) {
      if (c.shut && c.peer == peer) return false;
    }
  }
  const ConnectionBudget::Admission a = budget_.Admit(id, peer, Clock::now());
  ShutLocked(a.close);
  if (!a.accepted) return false;
  clients_[id] = Client{fd, peer, false};
  newest_ = fd;
  return true;
}

void TcpListener::ShutLocked(Client& c) {
  ::shutdown(c.fd, SHUT_RDWR);  // its task sees the end and ends
  c.shut = true;
  if (newest_ == c.fd) newest_ = -1;
}

void TcpListener::ShutExpired() { Shut(budget_.Expired(Clock::now())); }

void TcpListener::Shut(const std::vector<Id>& ids) {
  if (ids.empty()) return;
  std::lock_guard lock(mu_);
  ShutLocked(ids);
}

void TcpListener::ShutLocked(const std::vector<Id>& ids) {
  for (Id id : ids) {
    auto it = clients_.find(id);
    if (it != clients_.end()) ShutLocked(it->second);
  }
}

// A detached thread on a stack of the configured size; it owns `task` once started.
int TcpListener::StartTask(std::unique_ptr<Task> task) {
  pthread_attr_t attr;
  if (const int err = pthread_attr_init(&attr)) return err;
  int err = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  if (err == 0) err = pthread_attr_setstacksize(&attr, std::max<size_t>(options_.taskStackBytes, PTHREAD_STACK_MIN));
  pthread_t thread;
  if (err == 0) err = pthread_create(&thread, &attr, &TcpListener::RunTask, task.get());
  pthread_attr_destroy(&attr);
  if (err == 0) task.release();
  return err;
}

void* TcpListener::RunTask(void* arg) {
  const std::unique_ptr<Task> task(static_cast<Task*>(arg));
  task->serve(task->fd, task->id);
  task->listener->Forget(task->id, task->fd);
  return nullptr;
}

void TcpListener::Forget(Id id, int fd) {
  budget_.Closed(id);
  std::lock_guard lock(mu_);
  clients_.erase(id);
  if (newest_ == fd) newest_ = -1;
  // Closed under the lock: no one shuts down a descriptor number that is already another's.
  ::close(fd);
  --tasks_;
  tasksDone_.notify_all();
}

void TcpListener::Pause() const { std::this_thread::sleep_for(options_.exhaustedPause); }

void TcpListener::Active(Id id) { budget_.Active(id, Clock::now()); }

void TcpListener::Waiting(Id id) { budget_.Waiting(id, Clock::now()); }

int TcpListener::WithNewest(const std::function<int(int fd)>& use) {
  std::lock_guard lock(mu_);
  if (stopped_ || newest_ < 0) return -1;
  return use(newest_);
}

void TcpListener::Stop() {
  std::lock_guard lock(mu_);
  stopped_ = true;
  for (auto& [id, c] : clients_) ShutLocked(c);
  newest_ = -1;
  if (wake_[1] >= 0) {
    const char b = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_[1], &b, 1);
  }
}

bool TcpListener::Stopped() const {
  std::lock_guard lock(mu_);
  return stopped_;
}

void TcpListener::Reset() {
  std::lock_guard lock(mu_);
  for (const auto& [id, c] : clients_) budget_.Closed(id);
  clients_.clear();
  newest_ = -1;
  stopped_ = false;
  char drain[64];
  while (wake_[0] >= 0 && ::read(wake_[0], drain, sizeof drain) > 0) {
  }
}

void TcpListener::WaitForTasks() {
  std::unique_lock lock(mu_);
  tasksDone_.wait(lock, [&] { return tasks_ == 0; });
}

size_t TcpListener::Clients() const {
  std::lock_guard lock(mu_);
  return clients_.size();
}

}  // namespace common
