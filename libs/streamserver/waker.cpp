/*
 * Passes queues from callers to one thread that wakes them with the lock released, so Wake never
 * waits for those wakes.
 */
#include "libs/streamserver/waker.h"

#include <utility>

namespace streamserver {

Waker::Waker() : thread_([this] { Run(); }) {}

Waker::~Waker() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  changed_.notify_one();
  thread_.join();
}

void Waker::Wake(std::vector<std::shared_ptr<PacketQueue>>& queues) {
  {
    std::lock_guard lock(mu_);
    if (pending_.empty()) {
      // The caller gets the empty list's spare capacity in exchange.
      pending_.swap(queues);
    } else {
      for (auto& q : queues) pending_.push_back(std::move(q));
    }
  }
  queues.clear();
  changed_.notify_one();
}

void Waker::Run() {
  std::vector<std::shared_ptr<PacketQueue>> waking;
  std::unique_lock lock(mu_);
  for (;;) {
    changed_.wait(lock, [&] { return stop_ || !pending_.empty(); });
    // Testing pending_ rather than stop_ lets queues handed over before the stop still be woken.
    if (pending_.empty()) return;  // stopping, nothing left
    waking.swap(pending_);
    lock.unlock();
    for (const auto& q : waking) q->Wake();
    waking.clear();
    lock.lock();
  }
}

}  // namespace streamserver
