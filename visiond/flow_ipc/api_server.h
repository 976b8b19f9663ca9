// The camera control API's listener: HTTP on the address of the VISIOND_API_ADDR setting
// (":80" on the device: every interface, TCP port 80), one task per connection.
#pragma once

#include <string>

#include "visiond/ax/ax/error.h"
#include "visiond/flow_ipc/pipeline_manager.h"

namespace flow_ipc {

struct ListenAddress {
  std::string host;  // "0.0.0.0" for an empty host
  int port = 0;      // 0: any free port
};

// "host:port", ":port" or "[v6]:port"; the port is 0 to 65535.
ax::Result<ListenAddress> ParseListenAddress(const std::string& addr);

// Serves the camera control API until the listener fails, and answers why (never success).
// Every request runs on a task of its own (api_http.h); the paths are api_routes.h's.
ax::Error RunApiServer(const std::string& addr, PipelineManager& manager);

}  // namespace flow_ipc
