// A TCP listener of the programs' LAN services (mountd's carriers, the camera control API): the
// listening socket, its accept loop, the connection budget (common/connection_budget.h) that
// admits each newcomer and names the clients to close for it, a task per client, and the wait
// for a client's next whole request within its deadline.
//
// Each client's descriptor is owned by its task and closed by the listener once the task ends;
// others only shut it down (an eviction, an idle time-out, Stop), which wakes that task.
// With Hooks::open a client has no task of its own: it is a Session, parked in one shared epoll
// between requests, and a small pool of worker tasks serves whichever is readable. A parked
// client holds no thread, so a few hundred idle keep-alive connections do not contend for the
// cores each time one of them has a request; the pool grows while its workers are held (a
// stream, an upload, a trickled body) and shrinks as they come back.
// Accept running out of descriptors leaves the waiting connection queued and tries again after
// a pause, so a flood that exhausts them costs latency, not the listener.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "common/connection_budget.h"

namespace common {

enum class ListenStep { socket, bind, listen };

// A stream socket with address reuse bound to `addr`, listening with `backlog`. Returns the
// descriptor, or -1 with errno of the failing step, which is named in `failed`.
int TcpListen(const sockaddr* addr, socklen_t length, int backlog, ListenStep* failed);

// The port `fd` is bound to, 0 when it cannot be read.
int BoundPort(int fd);

enum class Input { ready, timedOut, failed };

// Waits until `fd` has input (bytes or its end) or `deadline` passes. Progress is a whole
// request, not a byte: a client gets one deadline for a request however it trickles its bytes.
Input WaitInput(int fd, std::chrono::steady_clock::time_point deadline);

// The accept loop and client registry. Thread-safe; Run is called from one thread at a time.
class TcpListener {
 public:
  using Clock = ConnectionBudget::Clock;
  using Id = ConnectionBudget::Id;

  static constexpr size_t kDefaultTaskStackBytes = size_t{1} << 20;  // 1 MiB

  struct Options {
    ConnectionBudget::Limits budget;
    // How long accept waits before trying again when it ran out of descriptors or memory.
    std::chrono::milliseconds exhaustedPause{100};
    // Whether a failure of the listener itself (poll or accept failing but for want of
    // descriptors) ends Run; otherwise every failure is waited out like running out of them.
    bool faultEnds = true;
    // Clients with a task at most, those shut down and still ending included (0: no bound but
    // the budget's); the local host may have its budget's own room on top.
    size_t maxTasks = 0;
    // While a client shut down for a newcomer or a time-out still ends, a further newcomer from
    // its address is refused: a flood from one address then holds two tasks at most.
    bool oneEndingPerPeer = false;
    // The stack of each client's task. A thread's default (8 MiB from the stack limit) would let
    // a few hundred tasks fill the device's 32-bit address space, after which no thread of the
    // program could start.
    size_t taskStackBytes = kDefaultTaskStackBytes;
  };

  // What the owner may log, told on the accepting thread.
  enum class Event {
    started,    // a newcomer's task started
    refused,    // no room for a newcomer (or the listener stopped): it was closed
    noTask,     // no task could be started for a newcomer (detail: why): it was closed
    exhausted,  // accept failed for want of descriptors or memory (detail: why); tried again after the pause
  };

  // A client served a request at a time by the worker pool (Hooks::open). Used from one worker at
  // a time: the listener hands a client to the next worker only after the last one parked it.
  class Session {
   public:
    enum class Step { park, end };
    virtual ~Session() = default;
    // Serves what has arrived, on a worker. park: wait for further input, until Deadline() at
    // most (then the client is shut down and served once more, to see its end); end: the
    // client ends, after End().
    virtual Step Serve() = 0;
    virtual Clock::time_point Deadline() const = 0;
    // The client's last words before the listener closes it (not called when Stop ends a
    // parked client).
    virtual void End() {}
  };

  struct Hooks {
    // Serves a client on its own task; the listener closes `fd` when it returns.
    std::function<void(int fd, Id id)> serve;
    // Instead of `serve`: the session of a newcomer, served by the worker pool; the listener
    // closes `fd` when the session ends.
    std::function<std::unique_ptr<Session>(int fd, Id id)> open;
    // Runs on the accepting thread before the client's task starts (socket options).
    std::function<void(int fd)> prepare;
    std::function<void(Event, const char* detail)> report;
  };

  enum class End { stopped, pollFailed, listenerFailed, acceptFailed };
  struct Ended {
    End why = End::stopped;
    int err = 0;  // errno of the failing call
  };

  explicit TcpListener(Options options);
  ~TcpListener();  // Stop, then waits for every client's task
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  // Accepts clients on `listenFd` (borrowed: its owner closes it; made non-blocking) until Stop
  // or, with `faultEnds`, a failure of the listener; answers why it ended. A stopped listener
  // answers at once.
  Ended Run(int listenFd, const Hooks& hooks);

  // Client `id` completed a whole request: busy, and the most recently active.
  void Active(Id id);
  // Client `id` waits for its next request: idle again.
  void Waiting(Id id);

  // Runs `use(fd)` on the most recently accepted client still open, under the registry's lock so
  // that its descriptor stays open meanwhile. -1 when there is none or the listener stopped.
  int WithNewest(const std::function<int(int fd)>& use);

  // Ends Run and shuts every client down for good: their tasks wake and end.
  void Stop();
  bool Stopped() const;
  // Forgets every client and reopens after Stop (tests); tasks still ending close their own.
  void Reset();
  // Waits until every client's task has ended (after Stop).
  void WaitForTasks();

  // Clients with a task or parked, those shut down and still ending included.
  size_t Clients() const;

 private:
  struct Client {
    int fd = -1;
    std::string peer;
    bool shut = false;  // shut down for a newcomer, at its time-out or by Stop; its task still ending
    // Served by the worker pool: its session, and whether it waits in the shared epoll (and
    // until when) rather than being served.
    std::shared_ptr<Session> session;  // shared with the worker serving it, should Reset forget it
    bool parked = false;
    Clock::time_point deadline;
  };

  // Under mu_: whether `fd` from `peer` may stay, shutting down the clients the budget evicts.
  bool AdmitLocked(int fd, Id id, const std::string& peer);
  void ShutLocked(Client& c);
  void ShutExpired();
  void Shut(const std::vector<Id>& ids);        // takes mu_
  void ShutLocked(const std::vector<Id>& ids);  // under mu_
  // The task of client `id` ended (or never started, or its session ended): forgotten, and its
  // descriptor closed; `task` when the client had a task of its own.
  void Forget(Id id, int fd, bool task = true);
  void ForgetLocked(Id id, int fd);
  // The worker pool (Hooks::open).
  // Under mu_: a newcomer's session parked in the shared epoll; false when that failed.
  bool ParkNewLocked(Id id, std::shared_ptr<Session> session);
  // Starts workers until enough are free (not held by a long request) or the bound is reached;
  // answers when Run is to look again for held workers.
  Clock::time_point GrowPool();
  // Shuts down parked clients past their deadline; answers the earliest deadline left.
  Clock::time_point ShutOverdue();
  static void* RunWorker(void* listener);
  void Work();
  // Under mu_: whether the worker that served since `since` leaves the pool now.
  bool LeavesPoolLocked(Clock::time_point since, Clock::time_point now) const;
  void WakeRunLocked();
  // Under mu_, once Stop came: the parked clients end, without last words.
  void CloseParkedLocked();
  struct Task {
    TcpListener* listener;
    int fd;
    Id id;
    std::function<void(int fd, Id id)> serve;
  };
  // Starts `task` on a thread of its own; the error number when none could be started.
  int StartTask(std::unique_ptr<Task> task);
  int StartThread(void* (*run)(void*), void* arg);
  static void* RunTask(void* task);
  void Pause() const;

  const Options options_;
  ConnectionBudget budget_;
  int wake_[2] = {-1, -1};  // Stop's wake-up of Run's poll
  mutable std::mutex mu_;   // guards what follows
  std::map<Id, Client> clients_;
  int newest_ = -1;
  Id nextId_ = 0;
  size_t tasks_ = 0;  // running (the pool's workers included), whether forgotten by Reset or not
  std::condition_variable tasksDone_;
  bool stopped_ = false;
  // The worker pool, guarded by mu_ as well: the shared epoll of parked clients (Stop's event
  // registered in it), the workers, how many wait in epoll, and since when each busy one
  // serves its current client (by a serial of the hand-out).
  int epoll_ = -1;
  int stopEvent_ = -1;
  size_t workers_ = 0;
  size_t freeWorkers_ = 0;
  uint64_t handOuts_ = 0;
  std::map<uint64_t, Clock::time_point> serving_;
  Clock::time_point runWakeAt_ = Clock::time_point::max();  // when Run's poll ends at the latest
};

}  // namespace common
