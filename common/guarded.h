// A record shared between threads, reachable only through its lock. Readers take a copy or run
// a short function on the locked record; writers replace it or change it in place under the
// lock, so nobody ever sees a half-changed record.
//
//   common::Guarded<UavInfo> uav;
//   Error err = uav.Update([&](UavInfo& u) { return u.Parse(line); });
//   UavInfo now = uav.Get();
//
// The functions given to Read and Update run with the lock held: keep them short, make no
// device call and take no other lock inside them (a setter reads, calls the device outside,
// then updates). Results are returned by value, so no reference to the record escapes the lock.
// Thread-safe.
#pragma once

#include <mutex>
#include <type_traits>
#include <utility>

namespace common {

template <class T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // A copy of the record as it is now.
  T Get() const {
    std::lock_guard lock(mu_);
    return value_;
  }

  void Set(T value) {
    std::lock_guard lock(mu_);
    value_ = std::move(value);
  }

  // f(const T&) under the lock; its result is returned by value.
  template <class F>
  auto Read(F&& f) const -> std::decay_t<std::invoke_result_t<F, const T&>> {
    std::lock_guard lock(mu_);
    return std::forward<F>(f)(static_cast<const T&>(value_));
  }

  // f(T&) under the lock (a read-modify-write in one step); its result is returned by value.
  template <class F>
  auto Update(F&& f) -> std::decay_t<std::invoke_result_t<F, T&>> {
    std::lock_guard lock(mu_);
    return std::forward<F>(f)(value_);
  }

 private:
  mutable std::mutex mu_;
  T value_{};
};

}  // namespace common
