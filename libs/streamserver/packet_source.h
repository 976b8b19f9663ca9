// The source of one client's pipeline: a live element fed the stream's RTP packets, a unit at a
// time, from the publisher's task, and pushing them downstream on a task of its own. It stands
// where GStreamer's RTSP server expects the payloader (the element named pay0) and answers, as
// a payloader does, its payload type in the property "pt".
//
// Its queue (PacketQueue) has no bound of its own: the session's gate for the client decides
// what goes in (ClientGate), from QueuedBytes. The queue's lock is a std::mutex, so a race
// detector sees the hand-over of a unit from the publisher's task to the client's: everything
// the publisher wrote into the packets happens before the client's task touches them.
#pragma once

#include <gst/gst.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

namespace streamserver {

// The element's factory name, registered by RegisterPacketSource.
inline constexpr const char* kPacketSourceFactory = "streampacketsrc";

// Registers the element with GStreamer (once per process; after gst_init).
void RegisterPacketSource();

// What the publisher's task hands one client's task. Thread-safe.
class PacketQueue {
 public:
  PacketQueue() = default;
  ~PacketQueue();
  PacketQueue(const PacketQueue&) = delete;
  PacketQueue& operator=(const PacketQueue&) = delete;

  // Bytes of the units queued and not yet pushed downstream.
  size_t QueuedBytes();
  // Queues one access unit's packets (a reference is taken) without waking the client's task,
  // which Wake does. The first unit sets the client's time 0: the running time of every packet
  // is its time stamp less the first unit's. False when the client is going or has ended
  // (nothing was taken).
  bool Push(GstBufferList* packets, size_t bytes);
  // Wakes the client's task if it waits for a unit.
  void Wake();
  // The packets' caps; sent downstream before the next unit when they differ.
  void SetCaps(GstCaps* caps);
  // Ends the stream once the queued units are gone; later units are refused.
  void End();

  // The element's side.
  struct Next {
    GstBufferList* unit = nullptr;  // held; null when the stream ended
    GstCaps* caps = nullptr;        // held; new caps to send first, or null
  };
  // Waits until the element may push a unit (active, playing, a unit or the end queued); false
  // once it is deactivated.
  bool Take(Next* next);
  void Activate(bool active);
  void SetPlaying(bool playing);
  // Downstream refused a unit: nothing more goes in.
  void Stop();
  GstCaps* Caps();  // held, or null

 private:
  void DropUnits();  // under mu_

  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<std::pair<GstBufferList*, size_t>> units_;  // each with its bytes
  size_t bytes_ = 0;
  GstCaps* caps_ = nullptr;
  bool caps_to_send_ = false;
  bool active_ = false;   // the pad is active: the task runs
  bool playing_ = false;  // live: nothing goes downstream before PLAYING
  bool stopped_ = false;  // deactivated after it ran, or refused downstream: no more units
  bool ended_ = false;    // End: EOS once the queue is empty
};

// The queue of an element made from kPacketSourceFactory; null for any other element.
std::shared_ptr<PacketQueue> PacketQueueOf(GstElement* element);

}  // namespace streamserver
