/*
 * Ends waits and stops the thread. Both stop paths change the flags under the lock and notify
 * afterwards, so no waiter misses the change.
 */
#include "queued_worker.h"

namespace mediasdk {

AX_S32 QueuedWorker::StopRecv() {
  {
    std::lock_guard lock(mu_);
    if (dead_) return Status(AX_ERR_UNEXIST);
    receiving_ = false;
    // Ends waits begun earlier even if receiving_ is set again before they wake.
    ++sendEpoch_;
  }
  inCv_.notify_all();
  return AX_SUCCESS;
}

void QueuedWorker::StopWorker() {
  std::jthread worker;
  {
    std::lock_guard lock(mu_);
    dead_ = true;
    receiving_ = false;
    ++sendEpoch_;
    // Moved out so the join runs without holding mu_.
    worker = std::move(worker_);
  }
  inCv_.notify_all();
  outCv_.notify_all();
  worker.request_stop();
  if (worker.joinable()) worker.join();
}

void QueuedWorker::Fail(const char* what, const std::string& detail) {
  uint64_t count = 0;
  if (failures_.Due(&count)) {
    Log("%s %d: %s%s%s (%llu since the last report)", kind_, id_, what, detail.empty() ? "" : ": ", detail.c_str(),
        static_cast<unsigned long long>(count));
  }
}

}  // namespace mediasdk
