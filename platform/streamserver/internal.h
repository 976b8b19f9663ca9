// What server.cpp and session.cpp share: the server's GStreamer objects and the state of each
// publish session with its watching clients.
#pragma once

#include <gst/app/gstappsrc.h>
#include <gst/rtsp-server/rtsp-server.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/streamserver/client_gate.h"
#include "platform/streamserver/server.h"
#include "platform/videopacket/annexb.h"
#include "platform/videopacket/timeline.h"

namespace streamserver {

struct SessionState;

// The server's objects. The GStreamer objects are made once and live as long as this; `mu`
// guards `sessions` (written by OpenSession and Dispose on the publishers' tasks).
struct ServerCore {
  Config config;
  std::string configPath;
  int rtspPort = 0;

  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  GstRTSPServer* server = nullptr;
  GstRTSPMountPoints* mounts = nullptr;
  GSource* listen = nullptr;
  GSource* tick = nullptr;
  std::atomic<bool> ran{false};

  std::mutex mu;
  std::map<std::string, std::weak_ptr<SessionState>> sessions;

  ~ServerCore();

  // Frees the name and its mount point, when they still belong to `state`.
  void Unregister(const SessionState& state);
  // Closes the RTSP connections of clients that play one of `medias`.
  void CloseClientsOf(const std::vector<GstRTSPMedia*>& medias);
  // Every few seconds on the run loop: expired RTSP sessions go (a UDP client that vanished).
  void Tick();
};

// One watching client: its own pipeline (`media`), fed through `src`. Both references are held.
struct Client {
  GstRTSPMedia* media = nullptr;
  GstAppSrc* src = nullptr;
  ClientGate gate;
  int64_t firstMs = 0;  // session time of its first access unit, which is its time 0
};

// `mu` guards everything below it: WriteVideo runs on the publisher's task, clients join and
// leave on the server's client tasks, Dispose and Stats on any.
struct SessionState {
  std::shared_ptr<ServerCore> core;
  std::string name;
  std::string path;  // "/" + name
  GstRTSPMediaFactory* factory = nullptr;

  mutable std::mutex mu;
  bool disposed = false;
  int payloadType = 0;  // 0 until the first packet
  videopacket::Codec codec = videopacket::Codec::kH264;
  std::vector<uint8_t> parameterSets;  // the latest seen, Annex-B
  videopacket::Timeline timeline;
  std::vector<Client> clients;
  SessionStats stats;
  uint64_t droppedByGone = 0;       // lost by clients that have left
  std::condition_variable mounted;  // the first packet came (the stream is found), or disposed

  ~SessionState();

  // Called by the factory for each new client pipeline; false when the session is gone.
  bool Attach(GstRTSPMedia* media);
  void Detach(GstRTSPMedia* media);
  std::string Write(int payloadType, int64_t timestampMs, std::span<const uint8_t> au);
  // Waits up to `limit` while the session is open but not yet fed, so a client that asks as the
  // publisher starts is served instead of answered "404 Not Found".
  void WaitUntilMounted(std::chrono::milliseconds limit);
  void Dispose();
};

// Makes the factory of a new session and connects it to `state` (held weakly).
GstRTSPMediaFactory* MakeFactory(const std::shared_ptr<SessionState>& state, const Config& config);

}  // namespace streamserver
