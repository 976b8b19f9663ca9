// The camera API's two file trees, apart from the path table so that they build on the HTTP
// server alone (the request fuzzer links just these two).
#pragma once

#include "visiond/flow_ipc/api_http.h"

namespace flow_ipc::api {

// Serves the request when its path lies in one of the two trees ("/www/", "/static/"); false
// when it does not.
bool ServeFileTrees(http::Request& req, http::Response& res);

}  // namespace flow_ipc::api
