// The lifecycle every worker thread of the stand-in shares (IVPS groups, decoder groups,
// encoder channels, video layers and the video input's streaming pipes): the lock that API
// calls and the worker meet under, the condition variables senders, takers and the worker wait
// on, the flags and epochs that end those waits, the thread itself and the throttled log of its
// failures.
//
// An object owns its lock, or shares one (the video input keeps every pipe under its module
// lock, as devices and clocks span pipes). Methods marked "under the lock" expect it held;
// the others take it themselves. The object that runs the worker stops it (Halt, or End under
// the lock and then Join) before anything the worker reads goes away.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "common/log_throttle.h"
#include "core.h"

namespace mediasdk {

class Worker {
 public:
  // `kind` names the object in log lines ("VDEC group"), with its `id`; it uses its own lock.
  Worker(AX_MOD_ID_E mod, const char* kind, AX_S32 id) : Worker(mod, kind, id, ownMu_) {}
  // As above, under a lock shared with other objects.
  Worker(AX_MOD_ID_E mod, const char* kind, AX_S32 id, std::mutex& lock) : id_(id), mu_(lock), mod_(mod), kind_(kind) {}
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  AX_S32 Status(AX_ERR_CODE_E code) const { return Err(mod_, code); }

  // Under the lock.
  bool Dead() const { return dead_; }
  bool Receiving() const { return receiving_; }
  // Bumps whenever the worker is ended (End): a taker waiting across it answers AX_ERR_FLOW_END.
  uint64_t Epoch() const { return endEpoch_; }
  // Whether senders are taken; switching off here leaves waiting senders to find it out.
  void SetReceiving(bool on) { receiving_ = on; }
  // Ends receiving; senders still waiting for room answer AX_ERR_FLOW_END.
  void StopRecvLocked();
  // Starts the thread running `body` unless one runs.
  void Start(std::function<void(std::stop_token)> body);
  // Ends receiving and every waiting call, marks the object dead when `forever`, and hands the
  // thread over for Join (which must run without the lock: the worker may need it to finish).
  [[nodiscard]] std::jthread End(bool forever);

  // Without the lock.
  // StopRecvLocked; AX_ERR_UNEXIST once dead.
  AX_S32 StopRecv();
  // End, then Join.
  void Halt(bool forever);
  // Stops a thread End handed over and waits for it (it finishes the item at hand).
  static void Join(std::jthread thread);

  // Under `lock`: waits up to `timeoutMs` (negative: without limit) until `room()` holds. The
  // sender's status: AX_ERR_FLOW_END when receiving stopped meanwhile, AX_ERR_BUF_FULL (a poll)
  // or AX_ERR_TIMED_OUT when there was no room.
  template <class Room>
  AX_S32 WaitForRoom(std::unique_lock<std::mutex>& lock, AX_S32 timeoutMs, Room room) {
    const uint64_t epoch = sendEpoch_;
    auto ready = [&] { return sendEpoch_ != epoch || room(); };
    bool fits = true;
    const WaitingCall waiting;
    if (timeoutMs < 0) {
      inCv.wait(lock, ready);
    } else {
      fits = inCv.wait_for(lock, std::chrono::milliseconds(timeoutMs), ready);
    }
    if (sendEpoch_ != epoch || !receiving_) return Status(AX_ERR_FLOW_END);
    if (!fits) return Status(timeoutMs == 0 ? AX_ERR_BUF_FULL : AX_ERR_TIMED_OUT);
    return AX_SUCCESS;
  }

  // Under `lock`: waits up to `timeoutMs` (negative: without limit) until `ready()` says output
  // is there. The taker's status: AX_ERR_UNEXIST when dead already, AX_ERR_FLOW_END when the
  // worker was ended meanwhile, AX_ERR_BUF_EMPTY (a poll) or AX_ERR_TIMED_OUT when nothing came.
  template <class Ready>
  AX_S32 WaitForOutput(std::unique_lock<std::mutex>& lock, AX_S32 timeoutMs, Ready ready) {
    if (dead_) return Status(AX_ERR_UNEXIST);
    const uint64_t epoch = endEpoch_;
    auto done = [&] { return endEpoch_ != epoch || ready(); };
    const WaitingCall waiting;
    if (timeoutMs < 0) {
      outCv.wait(lock, done);
    } else {
      outCv.wait_for(lock, std::chrono::milliseconds(timeoutMs), done);
    }
    if (endEpoch_ != epoch) return Status(AX_ERR_FLOW_END);
    if (!ready()) return Status(timeoutMs == 0 ? AX_ERR_BUF_EMPTY : AX_ERR_TIMED_OUT);
    return AX_SUCCESS;
  }

  // A failure of the worker, logged throttled: "<kind> <id>: <what>[: <detail>]".
  void Fail(const std::string& what, const std::string& detail = {});
  // A pass of the worker without failure: ends a run of logged failures.
  void Passed();
  // Runs one pass of the worker (one input): an escaping exception is the failure `what`
  // with its text; a pass without any failure ends a run of logged failures.
  template <class F>
  void Pass(const char* what, F&& body) {
    failedInPass_.store(false, std::memory_order_relaxed);
    try {
      body();
    } catch (const std::exception& e) {
      Fail(what, e.what());
    }
    if (!failedInPass_.load(std::memory_order_relaxed)) Passed();
  }

  std::condition_variable_any inCv;   // input queued or taken, state changed
  std::condition_variable_any outCv;  // output queued or taken, state changed

 protected:
  const AX_S32 id_;
  std::mutex& mu_;

 private:
  std::mutex ownMu_;  // mu_ unless the lock is shared
  const AX_MOD_ID_E mod_;
  const char* const kind_;
  // Under mu_.
  uint64_t sendEpoch_ = 0;  // bumps with every stop of receiving, so waiting senders know
  uint64_t endEpoch_ = 0;   // bumps with every End
  bool receiving_ = false;
  bool dead_ = false;
  std::jthread thread_;

  common::LogThrottle failures_;
  std::atomic<bool> failedInPass_{false};
};

}  // namespace mediasdk
