// What a decoder group and an encoder channel share: the lock that API calls and the worker
// meet under, the condition variables senders, takers and the worker wait on, the flags that end
// those waits, the worker itself and the throttled log of its failures.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "core.h"

namespace mediasdk {

class QueuedWorker {
 public:
  QueuedWorker(const QueuedWorker&) = delete;
  QueuedWorker& operator=(const QueuedWorker&) = delete;

  // Ends receiving; senders still waiting for room answer AX_ERR_FLOW_END.
  AX_S32 StopRecv();

 protected:
  // `kind` names the object in log lines ("VDEC group"), with its `id`.
  QueuedWorker(AX_MOD_ID_E mod, const char* kind, AX_S32 id) : id_(id), mod_(mod), kind_(kind) {}
  ~QueuedWorker() = default;

  AX_S32 Status(AX_ERR_CODE_E code) const { return Err(mod_, code); }

  // Marks the object dead, ends every waiting call, then stops the worker and waits for it.
  void StopWorker();

  // Under `lock`: waits up to `timeoutMs` (negative: without limit) until `room()` holds. The
  // sender's status: AX_ERR_FLOW_END when receiving stopped meanwhile, AX_ERR_BUF_FULL (a poll)
  // or AX_ERR_TIMED_OUT when there was no room.
  template <class Room>
  AX_S32 WaitForRoom(std::unique_lock<std::mutex>& lock, AX_S32 timeoutMs, Room room) {
    const uint64_t epoch = sendEpoch_;
    auto ready = [&] { return sendEpoch_ != epoch || room(); };
    bool fits = true;
    if (timeoutMs < 0) {
      inCv_.wait(lock, ready);
    } else {
      fits = inCv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), ready);
    }
    if (sendEpoch_ != epoch || !receiving_) return Status(AX_ERR_FLOW_END);
    if (!fits) return Status(timeoutMs == 0 ? AX_ERR_BUF_FULL : AX_ERR_TIMED_OUT);
    return AX_SUCCESS;
  }

  // Under `lock`: waits up to `timeoutMs` (negative: without limit) until `ready()` says output
  // is there. The taker's status: AX_ERR_UNEXIST when dead already, AX_ERR_FLOW_END when it died
  // meanwhile, AX_ERR_BUF_EMPTY (a poll) or AX_ERR_TIMED_OUT when nothing came.
  template <class Ready>
  AX_S32 WaitForOutput(std::unique_lock<std::mutex>& lock, AX_S32 timeoutMs, Ready ready) {
    if (dead_) return Status(AX_ERR_UNEXIST);
    auto done = [&] { return dead_ || ready(); };
    if (timeoutMs < 0) {
      outCv_.wait(lock, done);
    } else {
      outCv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), done);
    }
    if (dead_) return Status(AX_ERR_FLOW_END);
    if (!ready()) return Status(timeoutMs == 0 ? AX_ERR_BUF_EMPTY : AX_ERR_TIMED_OUT);
    return AX_SUCCESS;
  }

  // A failure of the worker, logged throttled.
  void Fail(const char* what, const std::string& detail = {});

  const AX_S32 id_;

  std::mutex mu_;
  std::condition_variable_any inCv_;   // input queued or taken, state changed
  std::condition_variable_any outCv_;  // output queued or taken, state changed
  uint64_t sendEpoch_ = 0;             // bumps with every stop, so waiting senders know they were ended
  bool receiving_ = false;
  bool dead_ = false;
  std::jthread worker_;

 private:
  const AX_MOD_ID_E mod_;
  const char* const kind_;
  Throttle failures_;
};

}  // namespace mediasdk
