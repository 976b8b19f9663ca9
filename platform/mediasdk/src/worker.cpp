#include "worker.h"

#include "common/format.h"

namespace mediasdk {

// Without the lock: the video input drops a pipe under its module lock. Nobody else touches an
// object being destroyed.
Worker::~Worker() {
  std::jthread thread = std::move(thread_);
  if (!thread.joinable()) return;
  // A worker that holds the last reference to its object ends here on its own thread.
  if (thread.get_id() == std::this_thread::get_id()) {
    thread.detach();
    return;
  }
  Join(std::move(thread));
}

void Worker::StopRecvLocked() {
  receiving_ = false;
  ++sendEpoch_;
  inCv.notify_all();
}

void Worker::Start(std::function<void(std::stop_token)> body) {
  if (thread_.joinable()) return;
  thread_ = std::jthread(std::move(body));
}

std::jthread Worker::End(bool forever) {
  dead_ = dead_ || forever;
  receiving_ = false;
  ++sendEpoch_;
  ++endEpoch_;
  inCv.notify_all();
  outCv.notify_all();
  return std::move(thread_);
}

AX_S32 Worker::StopRecv() {
  std::lock_guard lock(mu_);
  if (dead_) return Status(AX_ERR_UNEXIST);
  StopRecvLocked();
  return AX_SUCCESS;
}

void Worker::Halt(bool forever) {
  std::jthread thread;
  {
    std::lock_guard lock(mu_);
    thread = End(forever);
  }
  Join(std::move(thread));
}

void Worker::Join(std::jthread thread) {
  thread.request_stop();
  if (thread.joinable()) thread.join();
}

void Worker::Fail(const std::string& what, const std::string& detail) {
  failedInPass_.store(true, std::memory_order_relaxed);
  std::string text = common::Sprintf("%s %d: %s", kind_, id_, what.c_str());
  if (!detail.empty()) text += ": " + detail;
  LogLines(failures_.Failed(text));
}

void Worker::Passed() { LogLines(failures_.Passed()); }

}  // namespace mediasdk
