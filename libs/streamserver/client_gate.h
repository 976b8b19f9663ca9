// What one watching client is given of a live stream. A client starts at a key frame; while its
// own queue cannot take the next access unit whole it loses access units, and once it has lost
// one it waits for the next key frame that fits, so it never decodes a picture whose reference
// it missed. One unit always passes into an empty queue, however large (a 4K IDR picture).
// Pure bookkeeping, used under its session's lock.
#pragma once

#include <cstddef>
#include <cstdint>

namespace streamserver {

class ClientGate {
 public:
  explicit ClientGate(size_t maxQueueBytes) : max_queue_bytes_(maxQueueBytes) {}

  // True when the access unit goes to the client; `queuedBytes` is what its queue holds now.
  bool Offer(bool keyframe, size_t queuedBytes, size_t size);

  // The unit it was given did not reach the client after all: lost, and it waits for a key frame.
  void Lose();

  bool Started() const { return started_; }      // the first key frame has passed
  uint64_t Dropped() const { return dropped_; }  // units lost after the start

 private:
  size_t max_queue_bytes_;
  bool waiting_for_key_ = true;
  bool started_ = false;
  uint64_t dropped_ = 0;
};

}  // namespace streamserver
