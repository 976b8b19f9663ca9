// A stream's one parser and payloader (h264parse ! rtph264pay, or the H.265 pair), run on the
// caller's task: an access unit goes in and its RTP packets come out before the call returns,
// made once for every client of the stream, which all get the same packets by reference.
#pragma once

#include <gst/gst.h>

#include <cstdint>
#include <memory>
#include <string>

#include "libs/videopacket/annexb.h"

namespace streamserver {

// Used from one task at a time (its session's lock).
class Packetiser {
 public:
  // Fails (nullptr, `error` set) when GStreamer lacks the elements.
  static std::unique_ptr<Packetiser> Create(videopacket::Codec codec, int payloadType, std::string* error);
  ~Packetiser();
  Packetiser(const Packetiser&) = delete;
  Packetiser& operator=(const Packetiser&) = delete;

  // Takes `unit` (an access unit in Annex-B form, time-stamped) and answers the RTP packets it
  // gave, in order; null with `error` set when the chain refused it.
  GstBufferList* Packetise(GstBuffer* unit, std::string* error);

  // What the packets are (payload type, clock rate, the parameter sets seen so far); null until
  // the payloader has said. Held by the packetiser; `capsChanges` counts its changes.
  GstCaps* caps() const { return caps_; }
  uint64_t capsChanges() const { return caps_changes_; }

 private:
  Packetiser() = default;
  static GstFlowReturn Collect(GstPad* pad, GstObject* parent, GstBuffer* packet);
  static GstFlowReturn CollectList(GstPad* pad, GstObject* parent, GstBufferList* packets);
  static gboolean CollectEvent(GstPad* pad, GstObject* parent, GstEvent* event);

  GstElement* bin_ = nullptr;
  GstPad* feed_ = nullptr;     // ours, pushing into the parser
  GstPad* collect_ = nullptr;  // ours, fed by the payloader
  GstBufferList* out_ = nullptr;
  GstCaps* caps_ = nullptr;
  uint64_t caps_changes_ = 0;
};

}  // namespace streamserver
