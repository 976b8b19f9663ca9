// visiond: the camera and vision server. It builds one pipeline per configured channel, starts
// publishing those with a stream output and serves the camera control API until its listener
// fails. Nothing is torn down: pipelines live as long as the process.
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/log.h"
#include "common/settings.h"
#include "visiond/ax/ax/config.h"
#include "visiond/flow_ipc/api_server.h"
#include "visiond/flow_ipc/options.h"
#include "visiond/flow_ipc/pipeline_manager.h"
#include "visiond/flow_ipc/stream_server.h"

namespace {

constexpr const char* kRtspBase = "rtsp://127.0.0.1/";
// How long start-up waits for the sensor channels' first pictures before the API starts.
constexpr std::chrono::seconds kFirstPicturesWait{5};

// mkdir -p with mode 0755; failures are ignored (the SD card may be absent).
void MakeFolders(std::string_view devicePath) {
  const std::string path = common::DevicePath(devicePath);
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') ::mkdir(path.substr(0, i).c_str(), 0755);
  }
}

}  // namespace

int main(int argc, char** argv) {
  MakeFolders(flow_ipc::kVideoFolder);
  MakeFolders(flow_ipc::kPhotoFolder);

  const flow_ipc::Options opts = flow_ipc::ParseOptions(argc, argv);
  ax::Configs configs = ax::LoadConfigs(opts.configPath);
  streamserver::Server& server = flow_ipc::NewStreamServer();
  std::unique_ptr<flow_ipc::PipelineManager> manager = flow_ipc::NewPipelineManager(configs, server);

  std::fputs(ax::String(configs).c_str(), stdout);
  std::fputs("\n", stdout);
  std::fflush(stdout);

  for (size_t i = 0; i < configs.size(); ++i) {
    flow_ipc::Pipeline& p = manager->CreatePipeline(static_cast<int>(i), configs[i]);
    const std::string path = configs[i]->Read([](const ax::Config& c) { return c.RtspPath; });
    p.StartPublish(kRtspBase + path);  // channels without a stream answer "rtspNode == nil"
  }

  manager->AwaitFirstPictures(kFirstPicturesWait);
  const ax::Error err = flow_ipc::RunApiServer(common::GetSettings().apiAddr, *manager);
  LOGF("%s", err.c_str());
  flow_ipc::ExitFailed();
}
