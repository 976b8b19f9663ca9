#include "visiond/flow_ipc/stream_server.h"

#include <cstdlib>
#include <string>
#include <thread>

#include "common/log.h"

namespace flow_ipc {
namespace {

constexpr int kFailureStatus = 1;

}  // namespace

streamserver::Server& NewStreamServer() {
  std::string error;
  std::unique_ptr<streamserver::Server> made = streamserver::Server::Create(streamserver::Options{}, &error);
  if (!made) {
    LOGF("%s", error.c_str());
    std::exit(kFailureStatus);  // nothing else is built yet
  }
  streamserver::Server* server = made.release();  // never freed: its run loop serves until the end
  std::thread([server] {
    const std::string why = server->Run();
    LOGF("%s", why.c_str());
    // Pipelines, pumps and API tasks are running: no static destructor may race them.
    std::_Exit(kFailureStatus);
  }).detach();
  return *server;
}

}  // namespace flow_ipc
