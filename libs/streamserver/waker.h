// Wakes clients' tasks on the publisher's behalf, so that a unit for any number of clients costs
// the publisher's task one wake: with more than one client to wake it hands their queues here,
// and this task wakes each (a wake of a waiting task is most of what a client costs the
// publisher). Thread-safe; its task runs from construction to destruction.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "libs/streamserver/packet_source.h"

namespace streamserver {

class Waker {
 public:
  Waker();
  // Wakes what was handed over, then ends its task.
  ~Waker();
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;

  // Takes the queues out of `queues` (left empty, its room kept) and wakes their tasks soon.
  void Wake(std::vector<std::shared_ptr<PacketQueue>>& queues);

 private:
  void Run();

  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::shared_ptr<PacketQueue>> pending_;  // guarded by mu_
  bool stop_ = false;                                  // guarded by mu_
  std::thread thread_;                                 // last: it starts once the rest is made
};

}  // namespace streamserver
