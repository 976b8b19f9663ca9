// The telemetry uploads: endless request bodies (usually chunked) read as lines, each line handed
// on as soon as it is complete. A line longer than the 4096-byte line buffer is handed on in
// pieces of at most 4096 bytes, each parsed on its own; a line that fails to parse costs one log
// line and is skipped. An upload stays open as long as it moves: a body that delivers no whole
// line (or 4096-byte piece) for kUploadStall ends with the read error, however it trickles.
#include <chrono>
#include <functional>
#include <string>

#include "common/log.h"
#include "visiond/ax/ax/query.h"
#include "visiond/flow_ipc/api_routes.h"

namespace flow_ipc::api {
namespace {

constexpr size_t kLineBufferBytes = 4096;
// mountd sends a line every 100 ms; a sender silent this long is gone or is holding a task.
constexpr std::chrono::seconds kUploadStall{10};

// Reads the body to its end, calling `line` for every non-empty line; answers the read error.
ax::Error ReadLines(http::Request& req, const std::function<ax::Error(const std::string&)>& parse) {
  std::string line;
  line.reserve(kLineBufferBytes);
  auto deadline = std::chrono::steady_clock::now() + kUploadStall;
  auto handOn = [&] {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) {
      deadline = std::chrono::steady_clock::now() + kUploadStall;  // empty lines are no progress
      if (ax::Error err = parse(line)) LOGF("%s: %s", req.path.c_str(), err.c_str());
    }
    line.clear();
  };
  char buf[kLineBufferBytes];
  for (;;) {
    ax::Result<size_t> n = req.ReadBody(buf, sizeof buf, deadline);
    if (!n.ok()) return n.error();
    if (*n == 0) break;
    for (size_t i = 0; i < *n; ++i) {
      if (buf[i] == '\n') {
        handOn();
        continue;
      }
      line.push_back(buf[i]);
      if (line.size() == kLineBufferBytes) handOn();
    }
  }
  handOn();  // a last line without its line break
  return {};
}

void UploadUavInfo(Context& ctx, http::Request& req, http::Response& res) {
  Reply(req, res, ReadLines(req, [&](const std::string& line) { return ctx.manager.ParseUavInfo(line); }));
}

void UploadLensInfo(Context& ctx, http::Request& req, http::Response& res) {
  Pipeline* p = Channel(ctx, Query(req), req, res);  // before the body is read
  if (p == nullptr) return;
  Reply(req, res, ReadLines(req, [&](const std::string& line) { return p->ParseLensInfo(line); }));
}

constexpr Route kRoutes[] = {
    {"/upload_uavinfo", UploadUavInfo},
    {"/upload_lens_info", UploadLensInfo},
};

}  // namespace

std::span<const Route> UploadRoutes() { return kRoutes; }

}  // namespace flow_ipc::api
