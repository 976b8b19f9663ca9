// The streaming server's own configuration file, "streamserver.json", looked for in a fixed list
// of places relative to the working directory (the working directory first):
//   streamserver.json, conf/streamserver.json, ../conf/streamserver.json
//
//   {
//     "listen": "0.0.0.0",                 address every protocol binds to
//     "rtsp": {"enabled": true, "port": 554, "udp": true, "tcp": true,
//              "tcp_send_buffer_kib": 0,    kernel send buffer of each RTSP connection; 0 keeps
//                                           the system's sizing. A small one bounds how far a
//                                           slow TCP client falls behind before it loses
//                                           whole access units.
//              "max_connections": 256,      connections open at once, shared by fair share
//                                           with an eighth kept for the local host
//                                           (common::ConnectionBudget)
//              "first_request_timeout_s": 10,  how long a connection may go without a playing
//                                           session (from its accept, or its last pause or
//                                           teardown); requests alone do not count, nor
//                                           does the time the server takes to answer one
//              "max_threads": 32},          tasks serving the connections, shared beyond that
//     "rtmp": {"enabled": false}, "http_flv": {...}, "http_ts": {...}, "hls": {...},
//     "client_queue_kib": 8192             what one client may hold back before it skips to
//   }                                      the next key frame
//
// Every key is optional (the values above are the defaults); port 0 takes any free port. Only
// RTSP is served by this build: the other protocols, when enabled, are reported as not available.
// streamserver.pc.json beside this header is the file for a run on a PC: loopback, port 8554.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace streamserver {

inline constexpr const char* kConfigFileName = "streamserver.json";
inline constexpr int kDefaultRtspPort = 554;

struct Config {
  std::string listenAddress = "0.0.0.0";
  bool rtspEnabled = true;
  int rtspPort = kDefaultRtspPort;
  bool rtspUdp = true;
  bool rtspTcp = true;
  int rtspTcpSendBufferBytes = 0;
  int rtspMaxConnections = 256;
  int rtspFirstRequestTimeoutS = 10;
  int rtspMaxThreads = 32;
  size_t clientQueueBytes = size_t{8192} * 1024;
  // Protocols the file enables that this build does not serve, in file order.
  std::vector<std::string> unavailable;
};

// The places looked at, in order.
std::vector<std::string> DefaultConfigSearch();

// The first of `search` that exists as a regular file; empty when none does.
std::string FindConfigFile(const std::vector<std::string>& search);

// Reads a configuration text. On a syntax error or a value of the wrong kind, false with `error`
// naming the key.
bool ParseConfig(std::string_view text, Config* config, std::string* error);

}  // namespace streamserver
