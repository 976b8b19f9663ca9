/*
 * Finds the server's configuration file and turns JSON text into a Config. Parsing fills a local
 * Config that starts with the defaults, so absent keys keep them, and hands it over once
 * everything has passed. The first wrong value ends the parse with a message naming its key,
 * leaving the caller's Config untouched. Keys the code does not look up are ignored.
 */
#include "libs/streamserver/config.h"

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "common/format.h"

namespace streamserver {
namespace {

using nlohmann::json;

constexpr int kMaxPort = 65535;
constexpr size_t kMinQueueKib = 64;
constexpr size_t kMaxQueueKib = size_t{1} << 20;
// The maximum of 65536 KiB becomes 67108864 bytes, which still fits an int.
constexpr long long kMaxSendBufferKib = 64 * 1024;
// Protocols a file may name; only RTSP is served here.
constexpr const char* kOtherProtocols[] = {"rtmp", "http_flv", "http_ts", "hls"};

// Reads `key` of `object` into `out` when present; false when it has the wrong kind.
bool ReadBool(const json& object, const char* key, bool* out) {
  const auto it = object.find(key);
  if (it == object.end()) return true;
  if (!it->is_boolean()) return false;
  *out = it->get<bool>();
  return true;
}

// Both bounds are inclusive. `out` is left alone when the key is absent, so callers preload it
// with the default.
bool ReadInt(const json& object, const char* key, long long low, long long high, long long* out) {
  const auto it = object.find(key);
  if (it == object.end()) return true;
  if (!it->is_number_integer()) return false;
  // An unsigned number too large for long long turns negative here and fails the low bound, which
  // no caller sets below 0.
  const long long v = it->get<long long>();
  if (v < low || v > high) return false;
  *out = v;
  return true;
}

}  // namespace

// Relative to the working directory, in order of precedence.
std::vector<std::string> DefaultConfigSearch() {
  return {kConfigFileName, std::string("conf/") + kConfigFileName, std::string("../conf/") + kConfigFileName};
}

std::string FindConfigFile(const std::vector<std::string>& search) {
  for (const std::string& path : search) {
    struct stat st {};
    // stat() follows links, so a link to a regular file is accepted; a directory of that name is
    // passed over.
    if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return path;
  }
  return {};
}

bool ParseConfig(std::string_view text, Config* config, std::string* error) {
  // With exceptions turned off, a syntax error yields a discarded value instead of a throw.
  const json root = json::parse(text, nullptr, false);
  if (root.is_discarded() || !root.is_object()) {
    *error = "not a JSON object";
    return false;
  }
  Config c;
  auto bad = [&](const char* key, const char* want) {
    *error = std::string("\"") + key + "\" must be " + want;
    return false;
  };
  if (const auto it = root.find("listen"); it != root.end()) {
    if (!it->is_string() || it->get<std::string>().empty()) return bad("listen", "an address");
    c.listenAddress = it->get<std::string>();
  }
  if (const auto it = root.find("rtsp"); it != root.end()) {
    if (!it->is_object()) return bad("rtsp", "an object");
    long long port = c.rtspPort;
    if (!ReadBool(*it, "enabled", &c.rtspEnabled)) return bad("rtsp.enabled", "true or false");
    if (!ReadInt(*it, "port", 0, kMaxPort, &port)) return bad("rtsp.port", "a port number");
    if (!ReadBool(*it, "udp", &c.rtspUdp)) return bad("rtsp.udp", "true or false");
    if (!ReadBool(*it, "tcp", &c.rtspTcp)) return bad("rtsp.tcp", "true or false");
    long long sendKib = 0;
    if (!ReadInt(*it, "tcp_send_buffer_kib", 0, kMaxSendBufferKib, &sendKib)) {
      return bad("rtsp.tcp_send_buffer_kib", "a size in KiB from 0 to 65536");
    }
    // The fields point into the local `c`, so a limit that fails later leaves nothing changed for
    // the caller.
    struct Limit {
      const char* key;
      long long max;
      int* field;
    } limits[] = {{"max_connections", 65536, &c.rtspMaxConnections},
                  {"first_request_timeout_s", 3600, &c.rtspFirstRequestTimeoutS},
                  {"max_threads", 1024, &c.rtspMaxThreads}};
    for (const Limit& l : limits) {
      long long v = *l.field;
      if (!ReadInt(*it, l.key, 1, l.max, &v)) {
        *error = common::Sprintf("\"rtsp.%s\" must be a whole number from 1 to %lld", l.key, l.max);
        return false;
      }
      *l.field = static_cast<int>(v);
    }
    c.rtspPort = static_cast<int>(port);
    c.rtspTcpSendBufferBytes = static_cast<int>(sendKib * 1024);
    // Both transports may be off as long as RTSP itself is disabled.
    if (c.rtspEnabled && !c.rtspUdp && !c.rtspTcp) return bad("rtsp", "on over udp, tcp or both");
  }
  long long queueKib = static_cast<long long>(c.clientQueueBytes / 1024);
  if (!ReadInt(root, "client_queue_kib", kMinQueueKib, kMaxQueueKib, &queueKib)) {
    return bad("client_queue_kib", "a size in KiB from 64 to 1048576");
  }
  c.clientQueueBytes = static_cast<size_t>(queueKib) * 1024;
  for (const char* name : kOtherProtocols) {
    const auto it = root.find(name);
    if (it == root.end()) continue;
    bool enabled = false;
    if (!it->is_object() || !ReadBool(*it, "enabled", &enabled)) return bad(name, "an object with \"enabled\"");
    // Asking for one of these is no error; the name is recorded for the caller.
    if (enabled) c.unavailable.push_back(name);
  }
  *config = std::move(c);
  return true;
}

}  // namespace streamserver
