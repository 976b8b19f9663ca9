// What server.cpp and session.cpp share: the server's GStreamer objects and the state of each
// publish session with its watching clients.
#pragma once

#include <gst/rtsp-server/rtsp-server.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "common/connection_budget.h"
#include "libs/streamserver/client_gate.h"
#include "libs/streamserver/packet_source.h"
#include "libs/streamserver/packetiser.h"
#include "libs/streamserver/server.h"
#include "libs/streamserver/waker.h"
#include "libs/videopacket/annexb.h"
#include "libs/videopacket/timeline.h"

namespace streamserver {

struct SessionState;

// The connection budget of the RTSP listener and the sockets it may have to shut down. Shared
// with every client's signal handlers, which may outlive the server. A connection is shut down
// (not closed) from here: its own task then sees the end of its stream and closes it, as any
// close from another task would race with that task's reader.
struct Admissions {
  explicit Admissions(common::ConnectionBudget::Limits limits) : budget(limits) {}
  ~Admissions();

  // Whether a connection just accepted may become a client at all: the descriptors of open
  // connections and of those shut down but not yet closed by their tasks stay under twice the
  // connection limit. Beyond it the connection is closed at once, before any task has it.
  bool HasRoom();
  // A new connection: admitted (true) or shut down at once; evicted ones are shut down.
  bool Admit(common::ConnectionBudget::Id id, GSocket* socket, const std::string& peer,
             common::ConnectionBudget::Clock::time_point now);
  void Active(common::ConnectionBudget::Id id, common::ConnectionBudget::Clock::time_point now) {
    budget.Active(id, now);
  }
  // Idle, counted from `since` (which may lie in the past).
  void Waiting(common::ConnectionBudget::Id id, common::ConnectionBudget::Clock::time_point since) {
    budget.Waiting(id, since);
  }
  void Closed(common::ConnectionBudget::Id id);
  // Shuts down the idle connections past their time-out; logs what the budget closed.
  void Tick();

  common::ConnectionBudget budget;
  std::atomic<uint64_t> nextId{1};
  std::mutex mu;
  std::map<common::ConnectionBudget::Id, GSocket*> sockets;  // admitted: one reference each
  std::set<common::ConnectionBudget::Id> closing;            // shut down, not yet closed
  uint64_t shutDown = 0;                                     // since the last Tick
  uint64_t refused = 0;                                      // since the last Tick

 private:
  void ShutDown(common::ConnectionBudget::Id id, GSocket* socket);              // under mu
  void ShutDownAdmitted(const std::vector<common::ConnectionBudget::Id>& ids);  // under mu
};

// GStreamer's RTSP server with connections refused at accept when Admissions has no room.
GstRTSPServer* NewBudgetedServer(Admissions* admissions);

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
  std::shared_ptr<Admissions> admissions;
  std::unique_ptr<Waker> waker;  // the sessions' clients'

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

// One watching client: its own pipeline (`media`), fed the stream's packets through its packet
// source `src` and that source's `queue`. The references are held.
struct Client {
  GstRTSPMedia* media = nullptr;
  GstElement* src = nullptr;
  std::shared_ptr<PacketQueue> queue;
  ClientGate gate;
  uint64_t units = 0;  // given to it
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
  std::vector<uint8_t> parameterSets;       // the latest seen, Annex-B
  std::unique_ptr<Packetiser> packetiser;   // from the first packet on
  uint64_t clientCaps = 0;                  // the packetiser's caps change the clients have
  mutable GstCaps* fallbackCaps = nullptr;  // until the packetiser's are known
  videopacket::Timeline timeline;
  std::vector<Client> clients;
  // Write's, kept for their room: the clients that take the unit, and the queues to wake.
  std::vector<Client*> takers;
  std::vector<std::shared_ptr<PacketQueue>> toWake;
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

 private:
  // The caps of the packets for a client's source (under mu, once the packetiser exists).
  GstCaps* PacketCaps() const;
};

// Makes the factory of a new session and connects it to `state` (held weakly).
GstRTSPMediaFactory* MakeFactory(const std::shared_ptr<SessionState>& state, const Config& config);

}  // namespace streamserver
