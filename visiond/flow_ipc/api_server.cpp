/*
 * Splits a listen address into host and port and runs the camera control API there until serving
 * ends. The path table is filled before the server exists and only read afterwards, so concurrent
 * connections look paths up without a lock. Their handlers share one context.
 */
#include "visiond/flow_ipc/api_server.h"

#include <cerrno>
#include <charconv>
#include <cstring>

#include <string_view>
#include <unordered_map>

#include "common/log.h"
#include "visiond/flow_ipc/api_http.h"
#include "visiond/flow_ipc/api_routes.h"

namespace flow_ipc {

ax::Result<ListenAddress> ParseListenAddress(const std::string& addr) {
  // The last colon splits, so "[::1]:80" gives "[::1]" and "80", and the brackets are then
  // stripped to leave "::1".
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
  // Parsing stops at the first non-digit: "80x" yields 80 and is refused by the end check, while
  // "-1" parses whole and is refused by the range check.
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), out.port);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || out.port < 0 || out.port > kMaxPort) {
    return ax::Errorf("listen address %s: bad port", addr.c_str());
  }
  return out;
}

ax::Error RunApiServer(const std::string& addr, PipelineManager& manager) {
  ax::Result<ListenAddress> where = ParseListenAddress(addr);
  if (!where.ok()) return where.error();
  api::Context ctx{manager, {}};
  // The path table: exact paths, then the two file trees, else the plain 404.
  std::unordered_map<std::string_view, api::RouteHandler> routes;
  for (auto table : {api::CommandRoutes(), api::ConfigRoutes(), api::UploadRoutes(), api::StreamRoutes()}) {
    for (const api::Route& r : table) routes.emplace(r.path, r.handler);
  }
  // Declared after ctx and routes, which the handler holds by reference: the server is destroyed
  // first, and its destructor waits for every connection's task.
  http::Server server([&](http::Request& req, http::Response& res) {
    // The method is not looked at: any method reaches a path's handler.
    auto it = routes.find(req.path);
    if (it != routes.end()) return it->second(ctx, req, res);
    if (api::ServeFileTrees(req, res)) return;
    res.Send(404, "404 page not found\n", "text/plain; charset=utf-8");
  });
  ax::Result<int> port = server.Listen(where->host, where->port);
  if (!port.ok()) return port.error();
  LOGF("camera control API on %s:%d", where->host.c_str(), *port);
  return server.Serve();
}

}  // namespace flow_ipc
