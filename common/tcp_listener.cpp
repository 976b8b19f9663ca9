#include "common/tcp_listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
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
// A worker serving one client for this long is held (a stream, an upload, a slow body): the pool
// then grows so that requests of the others are not queued behind it.
constexpr auto kHeldAfter = std::chrono::milliseconds(20);
constexpr uint64_t kStopKey = 0;  // the epoll key of Stop's event; client ids start at 1

// Workers kept free of long requests: one per core, so that short requests never wait for a
// worker while a core could serve them.
size_t FreeWorkers() { return std::max(2u, std::thread::hardware_concurrency()); }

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
  epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  stopEvent_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_event ev{};
  ev.events = EPOLLIN;  // level-triggered: every worker sees it
  ev.data.u64 = kStopKey;
  if (epoll_ < 0 || stopEvent_ < 0 || ::epoll_ctl(epoll_, EPOLL_CTL_ADD, stopEvent_, &ev) != 0) {
    for (int* fd : {&epoll_, &stopEvent_}) {
      if (*fd >= 0) ::close(*fd);
      *fd = -1;
    }
  }
}

TcpListener::~TcpListener() {
  Stop();
  WaitForTasks();
  for (int fd : {wake_[0], wake_[1], epoll_, stopEvent_}) {
    if (fd >= 0) ::close(fd);
  }
}

TcpListener::Ended TcpListener::Run(int listenFd, const Hooks& hooks) {
  // Without idle time-outs nothing needs looking at but a newcomer or Stop; without the wake-up
  // pipe Stop is seen at the next look.
  const bool pooled = static_cast<bool>(hooks.open);
  const bool looks = budget_.limits().idleTimeout > Clock::duration::zero() || wake_[0] < 0 || pooled;
  // Non-blocking, so that an accept finding nothing after poll said readable (another process
  // took the connection, or it went before we came) returns to the poll that Stop wakes.
  if (const int flags = ::fcntl(listenFd, F_GETFL); flags >= 0 && (flags & O_NONBLOCK) == 0) {
    ::fcntl(listenFd, F_SETFL, flags | O_NONBLOCK);
  }
  for (;;) {
    if (Stopped()) {
      std::lock_guard lock(mu_);
      if (workers_ == 0) CloseParkedLocked();  // else the last worker to leave does
      return {End::stopped, 0};
    }
    int waitMs = looks ? kExpiryLookMs : -1;
    if (pooled) {
      // Workers for held ones and the deadlines of parked clients are looked at when due; a
      // worker wakes us when something falls due earlier.
      std::lock_guard lock(mu_);
      const Clock::time_point now = Clock::now();
      runWakeAt_ = std::min({GrowPool(), ShutOverdue(), now + std::chrono::milliseconds(kExpiryLookMs)});
      waitMs = static_cast<int>(
          std::max<long long>(0, std::chrono::ceil<std::chrono::milliseconds>(runWakeAt_ - now).count()));
    }
    pollfd p[2] = {{listenFd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    const int r = ::poll(p, wake_[0] >= 0 ? 2 : 1, waitMs);
    if (pooled && r > 0 && (p[1].revents & POLLIN) != 0) {
      char drain[64];
      while (::read(wake_[0], drain, sizeof drain) > 0) {
      }
    }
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
      if (admitted && !pooled) ++tasks_;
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
      if (pooled) {
        std::shared_ptr<Session> session = hooks.open(fd, id);
        std::lock_guard lock(mu_);
        if (!ParkNewLocked(id, std::move(session))) noTask = epoll_ < 0 ? "no epoll" : std::strerror(errno);
      } else if (const int err = StartTask(std::make_unique<Task>(Task{this, fd, id, hooks.serve}))) {
        noTask = std::strerror(err);
      }
    } catch (const std::exception& e) {
      noTask = e.what();
    } catch (...) {
      noTask = "unknown failure";
    }
    if (noTask) {
      Forget(id, fd, !pooled);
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
  const int err = StartThread(&TcpListener::RunTask, task.get());
  if (err == 0) task.release();
  return err;
}

int TcpListener::StartThread(void* (*run)(void*), void* arg) {
  pthread_attr_t attr;
  if (const int err = pthread_attr_init(&attr)) return err;
  int err = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  if (err == 0) err = pthread_attr_setstacksize(&attr, std::max<size_t>(options_.taskStackBytes, PTHREAD_STACK_MIN));
  pthread_t thread;
  if (err == 0) err = pthread_create(&thread, &attr, run, arg);
  pthread_attr_destroy(&attr);
  return err;
}

void* TcpListener::RunTask(void* arg) {
  const std::unique_ptr<Task> task(static_cast<Task*>(arg));
  task->serve(task->fd, task->id);
  task->listener->Forget(task->id, task->fd);
  return nullptr;
}

void TcpListener::Forget(Id id, int fd, bool task) {
  budget_.Closed(id);
  std::lock_guard lock(mu_);
  ForgetLocked(id, fd);
  if (task) {
    --tasks_;
    tasksDone_.notify_all();
  }
}

void TcpListener::ForgetLocked(Id id, int fd) {
  clients_.erase(id);
  if (newest_ == fd) newest_ = -1;
  // Closed under the lock: no one shuts down a descriptor number that is already another's.
  ::close(fd);
}

bool TcpListener::ParkNewLocked(Id id, std::shared_ptr<Session> session) {
  auto it = clients_.find(id);
  if (it == clients_.end() || epoll_ < 0 || !session) return false;
  Client& c = it->second;
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
  ev.data.u64 = id;
  c.deadline = session->Deadline();
  c.session = std::move(session);
  c.parked = true;
  if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, c.fd, &ev) == 0) return true;
  c.session.reset();
  c.parked = false;
  return false;
}

TcpListener::Clock::time_point TcpListener::GrowPool() {
  const Clock::time_point now = Clock::now();
  Clock::time_point next = Clock::time_point::max();
  size_t held = 0;
  for (const auto& [serial, since] : serving_) {
    if (now - since >= kHeldAfter) {
      ++held;
    } else {
      next = std::min(next, since + kHeldAfter);
    }
  }
  // No more workers than clients could hold, besides the free ones.
  const size_t most = clients_.size() + FreeWorkers();
  while (!stopped_ && workers_ - held < FreeWorkers() && workers_ < most) {
    if (StartThread(&TcpListener::RunWorker, this) != 0) break;  // tried again at the next look
    ++workers_;
    ++freeWorkers_;
    ++tasks_;
  }
  return next;
}

TcpListener::Clock::time_point TcpListener::ShutOverdue() {
  const Clock::time_point now = Clock::now();
  Clock::time_point next = Clock::time_point::max();
  for (auto& [id, c] : clients_) {
    if (!c.parked || c.shut) continue;
    if (c.deadline <= now) {
      ShutLocked(c);  // its worker sees the end
    } else {
      next = std::min(next, c.deadline);
    }
  }
  return next;
}

void TcpListener::WakeRunLocked() {
  if (wake_[1] < 0) return;
  const char b = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_[1], &b, 1);
}

void TcpListener::CloseParkedLocked() {
  for (auto it = clients_.begin(); it != clients_.end();) {
    if (it->second.parked) {
      budget_.Closed(it->first);
      if (newest_ == it->second.fd) newest_ = -1;
      ::close(it->second.fd);
      it = clients_.erase(it);
    } else {
      ++it;
    }
  }
}

void* TcpListener::RunWorker(void* listener) {
  static_cast<TcpListener*>(listener)->Work();
  return nullptr;
}

bool TcpListener::LeavesPoolLocked(Clock::time_point since, Clock::time_point now) const {
  // Only a worker that was held leaves, and only while enough are free without it.
  if (now - since < kHeldAfter || workers_ <= FreeWorkers()) return false;
  size_t held = 0;
  for (const auto& [serial, t] : serving_) held += now - t >= kHeldAfter;
  return workers_ - 1 - held >= FreeWorkers();
}

void TcpListener::Work() {
  std::unique_lock lock(mu_);
  for (;;) {
    lock.unlock();
    epoll_event ev{};
    const int n = ::epoll_wait(epoll_, &ev, 1, -1);
    const int err = n < 0 ? errno : 0;
    lock.lock();
    if (n < 0 && err != EINTR) {
      lock.unlock();
      Pause();  // cannot happen while the epoll is ours; no spinning should it
      lock.lock();
    }
    if (n <= 0) continue;
    // A copy: the kernel's epoll_event is packed on x86-64, so its field may not be bound to a
    // reference (the map's find takes one) where it lies misaligned.
    const uint64_t key = ev.data.u64;
    if (key == kStopKey) {
      if (!stopped_) continue;  // cannot be: Reset drains it only once every worker left
      CloseParkedLocked();      // no worker takes a parked client any more
      --workers_;
      --freeWorkers_;
      --tasks_;
      tasksDone_.notify_all();
      return;
    }
    const auto it = clients_.find(key);
    if (it == clients_.end() || !it->second.parked) continue;
    Client& c = it->second;
    c.parked = false;
    const Id id = it->first;
    const int fd = c.fd;
    const std::shared_ptr<Session> session = c.session;
    --freeWorkers_;
    const uint64_t serial = ++handOuts_;
    const Clock::time_point since = Clock::now();
    serving_[serial] = since;
    // The last free worker is taken: Run is to look for held ones in time.
    if (freeWorkers_ == 0 && runWakeAt_ > since + kHeldAfter) WakeRunLocked();
    lock.unlock();
    Session::Step step = Session::Step::end;
    try {
      step = session->Serve();
    } catch (...) {
      // the client ends; the worker stays
    }
    lock.lock();
    serving_.erase(serial);
    const auto again = clients_.find(id);
    bool parked = false;
    if (step == Session::Step::park && !stopped_ && again != clients_.end()) {
      Client& p = again->second;
      epoll_event rearm{};
      rearm.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
      rearm.data.u64 = id;
      p.deadline = session->Deadline();
      p.parked = true;
      parked = ::epoll_ctl(epoll_, EPOLL_CTL_MOD, fd, &rearm) == 0;
      if (!parked) {
        p.parked = false;
      } else if (p.deadline < runWakeAt_) {
        WakeRunLocked();
      }
    }
    if (!parked) {
      lock.unlock();
      try {
        session->End();
      } catch (...) {
      }
      budget_.Closed(id);
      lock.lock();
      ForgetLocked(id, fd);  // forgotten by Reset meanwhile: it still closes its own
    }
    if (LeavesPoolLocked(since, Clock::now())) {
      --workers_;
      --tasks_;
      tasksDone_.notify_all();
      return;
    }
    ++freeWorkers_;
  }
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
  WakeRunLocked();
  if (stopEvent_ >= 0) {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(stopEvent_, &one, sizeof one);
  }
}

bool TcpListener::Stopped() const {
  std::lock_guard lock(mu_);
  return stopped_;
}

void TcpListener::Reset() {
  std::unique_lock lock(mu_);
  // Stop's event stays until every worker has seen it.
  if (stopped_) tasksDone_.wait(lock, [&] { return workers_ == 0; });
  uint64_t events = 0;
  if (stopEvent_ >= 0) [[maybe_unused]]
    ssize_t n = ::read(stopEvent_, &events, sizeof events);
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
