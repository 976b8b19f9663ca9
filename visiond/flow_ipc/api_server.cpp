#include "visiond/flow_ipc/api_server.h"

#include <cerrno>
#include <charconv>
#include <cstring>

#include <httplib.h>

#include "common/log.h"

namespace flow_ipc {

ax::Result<ListenAddress> ParseListenAddress(const std::string& addr) {
  const size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return ax::Errorf("listen address %s: missing port", addr.c_str());
  ListenAddress out;
  out.host = addr.substr(0, colon);
  if (out.host.size() >= 2 && out.host.front() == '[' && out.host.back() == ']') {
    out.host = out.host.substr(1, out.host.size() - 2);
  }
  if (out.host.empty()) out.host = "0.0.0.0";
  const std::string port = addr.substr(colon + 1);
  constexpr int kMaxPort = 65535;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), out.port);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || out.port < 0 || out.port > kMaxPort) {
    return ax::Errorf("listen address %s: bad port", addr.c_str());
  }
  return out;
}

ax::Error RunApiServer(const std::string& addr, PipelineManager&) {
  ax::Result<ListenAddress> where = ParseListenAddress(addr);
  if (!where.ok()) return where.error();
  httplib::Server server;
  int port = where->port;
  if (port == 0) {
    port = server.bind_to_any_port(where->host);
    if (port < 0) return ax::Errorf("listen tcp %s: %s", addr.c_str(), std::strerror(errno));
  } else if (!server.bind_to_port(where->host, port)) {
    return ax::Errorf("listen tcp %s: %s", addr.c_str(), std::strerror(errno));
  }
  LOGF("camera control API on %s:%d", where->host.c_str(), port);
  if (!server.listen_after_bind()) return ax::Errorf("serve tcp %s: listener stopped", addr.c_str());
  return ax::Errorf("serve tcp %s: listener stopped", addr.c_str());
}

}  // namespace flow_ipc
