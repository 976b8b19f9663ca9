// The camera control API's path table, split by concern: commands (api_commands.cpp), the
// configuration records (api_config.cpp), the telemetry uploads (api_uploads.cpp), the report
// and tracking streams (api_streams.cpp) and the two file trees (api_files.cpp). Every handler
// reads its query through the typed readers (ax::GetQueryParam) and answers as the table says:
// 200 with an empty body on success, on failure one log line and 400 with the error text.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>

#include "visiond/ax/ax/error.h"
#include "visiond/ax/ax/url.h"
#include "visiond/flow/chan.h"
#include "visiond/flow/node_base.h"
#include "visiond/flow_ipc/api_files.h"
#include "visiond/flow_ipc/api_http.h"
#include "visiond/flow_ipc/pipeline_manager.h"

namespace flow_ipc::api {

// The one registration of a tracking stream per channel. A stream that ends withdraws its queue
// from the tracker only while it is still the registered one, so the end of an older stream
// never silences the newer one that replaced it (mountd reconnects while the old stream is
// still being torn down). Thread-safe.
class TrackingStreams {
 public:
  // Hands the tracker a queue, or none to withdraw (Pipeline::RegisterTracking).
  using RegisterFn = std::function<ax::Error(std::shared_ptr<node::TextQueue>)>;

  // Registers `queue` as channel `chn`'s; answers its token, or the tracker's refusal.
  ax::Result<uint64_t> Register(int chn, const RegisterFn& fn, std::shared_ptr<node::TextQueue> queue);
  // The stream of `token` ended: the tracker's queue is withdrawn when it is still that one.
  void End(int chn, uint64_t token, const RegisterFn& fn);

 private:
  struct Slot {
    std::mutex mu;  // one registration change at a time on the channel
    flow::Registration<node::TextQueue> reg;
  };
  Slot& SlotOf(int chn);

  std::mutex mu_;
  std::map<int, std::unique_ptr<Slot>> slots_;
};

// What every handler may use; one per server.
struct Context {
  PipelineManager& manager;
  TrackingStreams tracking;
};

using RouteHandler = void (*)(Context&, http::Request&, http::Response&);

struct Route {
  std::string_view path;
  RouteHandler handler;
};

std::span<const Route> CommandRoutes();
std::span<const Route> ConfigRoutes();
std::span<const Route> UploadRoutes();
std::span<const Route> StreamRoutes();

// Limits of the query values that would otherwise spin a core or hold a lock for minutes.
inline constexpr int kMaxReportFreq = 1000;
inline constexpr int kMaxPhotoTries = 50;
inline constexpr size_t kMaxConfigBodyBytes = 256 * 1024;  // sixteen channels fit many times over

// Shared reply helpers.
ax::QueryValues Query(const http::Request& req);
void Ok(http::Response& res);
void Fail(const http::Request& req, http::Response& res, const ax::Error& err);
void Reply(const http::Request& req, http::Response& res, const ax::Error& err);
// The pipeline named by "chn" (default 0), or null after failing the request with "no chn".
Pipeline* Channel(Context& ctx, const ax::QueryValues& query, const http::Request& req, http::Response& res);
// Runs the "sync" command's work: the file systems' buffers are written out.
void Sync();

}  // namespace flow_ipc::api
