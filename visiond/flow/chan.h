// Hand-over primitives between visiond's tasks. Nodes pass frames, lines and report items to
// one another only through these.
//
// Chan<T> is a queue with close, in four uses:
//   Chan<T>(0)  rendezvous: Send waits until a receiver has taken the value;
//   Chan<T>(1)  hand-over point of one: Send waits while one value is already waiting;
//   Chan<T>(n)  bounded queue;
//   TrySend     non-waiting offer: succeeds only when the value can be taken at once (a receiver
//               waits, or there is room), otherwise leaves the channel as it was.
// After Close, Send and TrySend fail and hand nothing over; receivers get what is already
// queued and then nothing. A rendezvous value whose sender is still waiting at Close is
// withdrawn, so nothing is handed over after the end. All operations are thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace flow {

template <class T>
class Chan {
 public:
  explicit Chan(size_t capacity = 0) : capacity_(capacity) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  size_t Capacity() const { return capacity_; }

  // Hands the value over, waiting as the channel's kind says. False when the channel is (or
  // becomes, for a waiting rendezvous) closed; the value was then not handed over.
  bool Send(T value) {
    std::unique_lock lock(mu_);
    room_.wait(lock, [&] { return closed_ || items_.size() < Room(); });
    if (closed_) return false;
    const uint64_t ticket = Push(std::move(value));
    if (capacity_ > 0) return true;
    taken_.wait(lock, [&] { return closed_ || taken_count_ >= ticket; });
    return taken_count_ >= ticket;  // else Close withdrew it untaken
  }

  // Hands the value over only if it can be taken without waiting; never blocks.
  bool TrySend(T value) {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    if (capacity_ == 0) {
      if (waiting_receivers_ <= items_.size()) return false;
    } else if (items_.size() >= capacity_) {
      return false;
    }
    Push(std::move(value));
    return true;
  }

  // Waits for a value; nothing once the channel is closed and empty.
  std::optional<T> Recv() {
    std::unique_lock lock(mu_);
    ++waiting_receivers_;
    ready_.wait(lock, [&] { return closed_ || !items_.empty(); });
    --waiting_receivers_;
    return Take();
  }

  // As Recv, giving up after `timeout`.
  template <class Rep, class Period>
  std::optional<T> RecvFor(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(mu_);
    ++waiting_receivers_;
    ready_.wait_for(lock, timeout, [&] { return closed_ || !items_.empty(); });
    --waiting_receivers_;
    return Take();  // a value offered while we waited is taken even if the time ran out
  }

  // Takes a queued value without waiting.
  std::optional<T> TryRecv() {
    std::lock_guard lock(mu_);
    return Take();
  }

  void Close() {
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
      if (capacity_ == 0) items_.clear();  // waiting senders withdraw theirs; see Send
    }
    ready_.notify_all();
    room_.notify_all();
    taken_.notify_all();
  }

  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

  size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

 private:
  // A rendezvous holds at most the one value of the sender that waits for its receiver.
  size_t Room() const { return capacity_ == 0 ? 1 : capacity_; }

  uint64_t Push(T value) {
    items_.push_back(std::move(value));
    ready_.notify_one();
    return ++pushed_count_;
  }

  std::optional<T> Take() {
    if (items_.empty()) return std::nullopt;
    std::optional<T> v(std::move(items_.front()));
    items_.pop_front();
    ++taken_count_;
    room_.notify_one();
    if (capacity_ == 0) taken_.notify_all();
    return v;
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable ready_;  // a value arrived, or closed
  std::condition_variable room_;   // room for a sender, or closed
  std::condition_variable taken_;  // a rendezvous value was taken, or closed
  std::deque<T> items_;
  size_t waiting_receivers_ = 0;
  uint64_t pushed_count_ = 0;
  uint64_t taken_count_ = 0;
  bool closed_ = false;
};

// The one current registration of a queue (a report stream, a tracking stream). Each
// registration gets a token; only the holder of the current token can withdraw it, so an old
// producer or handler finishing late never ends a newer registration. Thread-safe.
template <class Q>
class Registration {
 public:
  // Installs `queue` and returns its token and the registration it replaced (for the caller to
  // end), if any.
  std::pair<uint64_t, std::shared_ptr<Q>> Replace(std::shared_ptr<Q> queue) {
    std::lock_guard lock(mu_);
    std::shared_ptr<Q> previous = std::exchange(current_, std::move(queue));
    return {++token_, std::move(previous)};
  }

  // The current queue and its token (null when none).
  std::pair<uint64_t, std::shared_ptr<Q>> Current() const {
    std::lock_guard lock(mu_);
    return {token_, current_};
  }

  // Removes the registration only when `token` is still the current one; returns the removed
  // queue (null when the token was stale or nothing was registered).
  std::shared_ptr<Q> Withdraw(uint64_t token) {
    std::lock_guard lock(mu_);
    if (token != token_ || !current_) return nullptr;
    return std::exchange(current_, nullptr);
  }

  // Removes whatever is registered (an owner-side reset); returns it.
  std::shared_ptr<Q> Clear() {
    std::lock_guard lock(mu_);
    ++token_;
    return std::exchange(current_, nullptr);
  }

 private:
  mutable std::mutex mu_;
  uint64_t token_ = 0;
  std::shared_ptr<Q> current_;
};

}  // namespace flow
