// RtspRecordLocal: the stream publisher. It pushes the publishing encoder's packets into the
// in-process streaming server as one live stream, named by the path of the URL it is started
// with ("rtsp://127.0.0.1/live" publishes "live"; "rtsp://127.0.0.1/" the empty name).
//
// Publishing begins at the first key frame after each start, whose time stamp is 0; later
// packets are stamped (PTS - first PTS) / 1000 ms. H.264 goes out as payload type 96, H.265 as
// 98. One name never has two sessions: Start disposes the node's running session first, and a
// ReStart's delayed start is cancelled by a later ReStart, Start or Stop.
//
// Thread-safe: SendFrame runs on the encoder's pump, Start, Stop and ReStart on API tasks and
// the delayed start on a timer task of the node's own; one lock covers the publishing state.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "libs/streamserver/server.h"
#include "visiond/flow/node_base.h"

namespace node {

struct PublishStats {
  bool running = false;
  bool waitingForKeyframe = false;
  uint64_t packets = 0;         // published since the last start
  int64_t lastStampMs = -1;     // of the last published packet; -1 before the first
  size_t clients = 0;           // watching the stream now
  uint64_t droppedPackets = 0;  // lost on slow clients' own queues, summed over clients
};

class RtspRecordLocal final : public SinkNode<RtspRecord> {
 public:
  // The server is borrowed and must outlive the node.
  explicit RtspRecordLocal(streamserver::Server& server);
  ~RtspRecordLocal() override;  // cancels a pending start and disposes the session

  // A type-5 frame's buffer goes back to the byte pool; other kinds need nothing.
  ax::Error ReleaseFrame(const ax::NodeFrame& frame) override;
  // Publishes a type-4 or type-5 packet (see above) and answers the server's error; while idle,
  // or waiting for a key frame, the packet is dropped without error.
  ax::Error SendFrame(const ax::NodeFrame& frame) override;

  // Remembers both for ReStart, then publishes under the URL's name with the codec of the
  // configuration's Type ("h264" or "h265", else "not support type"); a URL that does not parse
  // answers the parse error. A failed start leaves the node idle.
  ax::Error Start(std::shared_ptr<const ax::SharedConfig> config, const std::string& url) override;
  // Ends publishing and disposes the session; always answers no error.
  ax::Error Stop() override;
  // Stop, then Start with the remembered configuration (as it is by then) and URL 1 s later; the
  // start's error is logged, not reported.
  void ReStart() override;

  PublishStats Stats() const;

 private:
  ax::Error StartLocked();
  void StopLocked();
  void DelayedStart(std::stop_token stop, uint64_t generation);

  streamserver::Server& streamServer_;
  mutable std::mutex mu_;
  std::condition_variable_any restartCv_;  // a cancelled delayed start wakes early
  std::unique_ptr<streamserver::Session> session_;
  int payloadType_ = 0;
  std::shared_ptr<const ax::SharedConfig> config_;
  std::string url_;
  bool running_ = false;
  uint64_t pts_ = 0;  // PTS of the first packet since the start
  bool waitForKeyframe_ = false;
  uint64_t packets_ = 0;
  int64_t lastStampMs_ = -1;
  uint64_t generation_ = 0;  // bumped by every start and stop: a delayed start of an older one ends
  std::jthread restart_;     // last: stopped and joined before the members it uses go
};

std::unique_ptr<RtspRecordLocal> NewRtspRecordLocal(streamserver::Server& server);

}  // namespace node
