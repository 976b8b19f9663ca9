// The contracts of visiond's pipeline nodes: Node, which every node type implements, and the
// wider interfaces through which a pipeline drives particular nodes (Pip, RtspRecord,
// SrcProcessor, Tracker).
//
// Frames: GetFrame answers the node's next output frame, blocking until there is one or it
// fails (FrameResult below). The frame belongs to the node until the caller hands it back with
// the same node's ReleaseFrame, exactly once, also when the frame came together with an error.
// SendFrame consumes a frame that another node produced; the frame still belongs to its
// producer, so a node that keeps any of its data copies it before SendFrame returns.
//
// Threads: a node that is the sink of one link and the source of another is called from two
// tasks at once: SendFrame on the incoming link's task, GetFrame and ReleaseFrame on the
// outgoing link's. Each node guards what its own operations share; the framework takes no lock.
// GetChnId, GetGrpId, GetModId and Label answer values fixed at construction.
//
// Close ends a node's hand-overs, as a media framework's unlock does: a GetFrame or SendFrame
// waiting inside the node returns, and later ones answer at once (an error, or no frame). It is
// how the pumps around a node end (flow::StopPumps); thread-safe, and a second Close does
// nothing. Node types get it, and the defaults every node answers the same way, from the node
// core (core.h).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "visiond/ax/ax/config.h"
#include "visiond/ax/ax/error.h"
#include "visiond/ax/ax/types.h"
#include "visiond/flow/chan.h"

namespace node {

// What GetFrame answers: a frame, an error, both (the frame is then handed back at once), or
// neither (a node that is only ever a sink; it is never the source of a software link).
struct FrameResult {
  std::optional<ax::NodeFrame> frame;
  ax::Error err;

  FrameResult() = default;
  FrameResult(ax::NodeFrame f) : frame(std::move(f)) {}  // NOLINT: implicit on purpose
  FrameResult(ax::Error e) : err(std::move(e)) {}        // NOLINT: implicit on purpose
  FrameResult(ax::NodeFrame f, ax::Error e) : frame(std::move(f)), err(std::move(e)) {}
};

class Node {
 public:
  virtual ~Node() = default;

  // Channel number of the node's SDK module channel (hardware links only).
  virtual int GetChnId() const = 0;
  // The next output frame. `dst` is the sink of the link, passed on as an opaque reference.
  virtual FrameResult GetFrame(Node* dst) = 0;
  // Group (or pipe) number of the node's SDK module (hardware links only).
  virtual int GetGrpId() const = 0;
  virtual ax::AX_MOD_ID_E GetModId() const = 0;
  virtual const std::string& Label() const = 0;
  // Hands back a frame from this node's GetFrame.
  virtual ax::Error ReleaseFrame(const ax::NodeFrame& frame) = 0;
  // Consumes a frame another node produced (see the file comment for ownership).
  virtual ax::Error SendFrame(const ax::NodeFrame& frame) = 0;
  // Ends the node's hand-overs (see the file comment).
  virtual void Close() = 0;
};

// Queues of the report and tracking streams: text lines, or byte strings for raw AF reports.
using TextQueue = flow::Chan<std::string>;

// Picture-in-picture nodes.
class Pip : public Node {
 public:
  virtual ax::Error SetMode(int mode) = 0;
};

// The stream publisher. It keeps the channel's live configuration record, so a ReStart after a
// size or codec change starts with the new values.
class RtspRecord : public Node {
 public:
  virtual void ReStart() = 0;
  virtual ax::Error Start(std::shared_ptr<const ax::SharedConfig> config, const std::string& url) = 0;
  virtual ax::Error Stop() = 0;
};

// The source processor: zoom, dewarp, orientation and the capture controls of a sensor source.
class SrcProcessor : public Node {
 public:
  virtual ax::Error Dewarp(bool on) = 0;
  virtual ax::Result<int> GetFixFramerateMode() = 0;
  virtual ax::Result<int> GetSnsTemp() = 0;
  virtual ax::Error NightMode(bool on) = 0;
  // Starts a producer that offers one AE report line per period 1 s / freq without waiting.
  virtual ax::Error RegisterReportAE(std::shared_ptr<TextQueue> queue, int freq) = 0;
  // Replaces the AF report stream; each item a report line or, with raw, 24 bytes per zone.
  virtual ax::Error RegisterReportAF(std::shared_ptr<TextQueue> queue, int freq, int x, int y, int w, int h, int hN,
                                     int vN, bool raw) = 0;
  virtual ax::Error SetFixFramerateMode(int mode) = 0;
  virtual ax::Error SetFramerate(int fps) = 0;
  virtual ax::Error SetIntegrationTime(int value) = 0;
  // Ends whatever AF report stream is registered.
  virtual ax::Error UnRegisterReportAF() = 0;
  // Ends the AF report stream of `queue` only (closing the queue), never a newer registration:
  // what a stream's handler calls when its client leaves.
  virtual ax::Error UnRegisterReportAF(const std::shared_ptr<TextQueue>& queue) = 0;
  virtual ax::Error UpsideDown(bool on) = 0;
  virtual ax::Error Zoom(double factor) = 0;
};

// Tracker nodes.
class Tracker : public Node {
 public:
  // The queue that takes one tracking state line per processed frame; null for none.
  virtual ax::Error RegisterTracking(std::shared_ptr<TextQueue> queue) = 0;
  virtual ax::Error StartTracking(double x, double y, int w, int h) = 0;
  virtual ax::Error StopTracking() = 0;
};

}  // namespace node
