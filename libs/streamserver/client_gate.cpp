/*
 * Decides whether a client gets an access unit; the limit is inclusive, so with 900 of 1000 bytes
 * queued a 100-byte unit still fits.
 */
#include "libs/streamserver/client_gate.h"

namespace streamserver {

bool ClientGate::Offer(bool keyframe, size_t queuedBytes, size_t size) {
  const bool fits = queuedBytes == 0 || queuedBytes + size <= max_queue_bytes_;
  if (fits && (keyframe || !waiting_for_key_)) {
    waiting_for_key_ = false;
    started_ = true;
    return true;
  }
  if (started_) ++dropped_;
  waiting_for_key_ = true;
  return false;
}

void ClientGate::Lose() {
  if (started_) ++dropped_;
  waiting_for_key_ = true;
}

}  // namespace streamserver
