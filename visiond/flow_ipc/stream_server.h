// The in-process streaming server of visiond: created once at start-up, before the media stack,
// and handed to every stream publisher through the pipeline manager.
#pragma once

#include "libs/streamserver/server.h"

namespace flow_ipc {

// Creates the streaming server with its default options (its configuration file looked for in
// "streamserver.json", "conf/streamserver.json", "../conf/streamserver.json", the working
// directory first) and starts its run loop on a task of its own. When no file is found, or the
// server cannot be made, the error is logged and the process ends with status 1. Should the run
// loop ever return, its error is logged and the process ends with status 1. The server lives for
// the process. Call once, from the start-up task.
streamserver::Server& NewStreamServer();

}  // namespace flow_ipc
