// In-process live streaming server on GStreamer's RTSP server. A publisher opens a session by
// stream name and pushes one Annex-B access unit per call; RTSP clients watch it at
// rtsp://<listen>:<port>/<name> over RTP on UDP or interleaved in the TCP connection.
//
//   std::string err;
//   auto server = streamserver::Server::Create({}, &err);   // reads streamserver.json, binds
//   std::thread([&] { LOGF("%s", server->Run().c_str()); }); // the run loop, on a task of its own
//   auto session = server->OpenSession("live", &err);
//   err = session->WriteVideo(streamserver::kPayloadH264, ms, accessUnit);
//
// Each access unit is parsed and cut into RTP packets once, on the publisher's call, and every
// client gets the same packets by reference. Every client has a pipeline and a queue of its
// own, fed from the publisher's call without waiting: a slow or stalled client loses access
// units on its own queue (and resumes at a key frame), never delaying the publisher or another
// client. A client joining late starts at the next key frame, behind the latest parameter sets
// when that picture lacks them. The SDP carries the parameter sets.
//
// Errors are texts beginning with "stream server: "; an empty text means success.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "libs/streamserver/config.h"

namespace streamserver {

// RTP payload types of the two codecs; a session's first packet fixes its codec.
inline constexpr int kPayloadH264 = 96;
inline constexpr int kPayloadH265 = 98;

struct Options {
  // Where the configuration file is looked for, in order (relative to the working directory).
  std::vector<std::string> configSearch = DefaultConfigSearch();
};

// One watching client, as its own queue sees it.
struct ClientStats {
  size_t queuedBytes = 0;  // access units waiting to be sent to it
  uint64_t units = 0;      // access units it was given
  uint64_t dropped = 0;    // access units it lost on its queue since its start
};

struct SessionStats {
  size_t clients = 0;                  // clients with a pipeline on the stream now
  uint64_t packets = 0;                // access units pushed
  uint64_t droppedPackets = 0;         // access units lost on clients' queues, summed over clients
  uint64_t discontinuities = 0;        // time stamps that stepped back or leapt, replaced
  std::vector<ClientStats> perClient;  // the clients now, in the order they joined
};

class Session;
struct ServerCore;

// Thread-safe.
class Server {
 public:
  // Reads the configuration file and binds the RTSP port. Fails (nullptr, `error` set) when no
  // file is found, the file is unusable, or the port cannot be bound.
  static std::unique_ptr<Server> Create(const Options& options, std::string* error);
  // Ends the run loop if it runs; the thread in Run must have returned before the server goes.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves clients until Quit; returns why it ended (never empty). Call once, on a task of its own.
  std::string Run();
  void Quit();

  // The bound RTSP port (the configured one, or the one taken for port 0); 0 when RTSP is off.
  int RtspPort() const;
  const Config& config() const;
  const std::string& configPath() const;

  // Opens the publish session of `name` (the empty name included: rtsp://host:port/); clients
  // find it once its first packet came. Fails while another session holds the name, and for
  // names with spaces, control characters, '?' or '#'.
  std::unique_ptr<Session> OpenSession(std::string_view name, std::string* error);

 private:
  explicit Server(std::shared_ptr<ServerCore> core);
  std::shared_ptr<ServerCore> core_;
};

struct SessionState;

// One published stream. Thread-safe; destroying it disposes it.
class Session {
 public:
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const std::string& name() const;

  // Publishes one access unit: NAL units each behind a start code, as the encoder wrote them;
  // `timestampMs` counts from 0 at the session's first packet. The unit is copied and packetised
  // once, for all clients together, and only when some client takes it; the call never waits
  // for a client.
  [[nodiscard]] std::string WriteVideo(int payloadType, int64_t timestampMs, std::span<const uint8_t> accessUnit);

  // Removes the stream from the server and disconnects its clients; the name is free again at
  // once. Later writes fail. Safe to call more than once.
  void Dispose();

  SessionStats Stats() const;

 private:
  friend class Server;
  explicit Session(std::shared_ptr<SessionState> state);
  std::shared_ptr<SessionState> state_;
};

}  // namespace streamserver
