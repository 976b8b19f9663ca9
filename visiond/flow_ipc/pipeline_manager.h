// PipelineManager: what visiond shares between channels (the configuration list, the one UAV
// info record, the SD card, the one JPEG encoder for photos, the streaming server) and the build
// of one pipeline per configured channel:
//
//   source -> source processor -> primary IVPS (information overlay on filter 3)
//     primary IVPS -> HDMI IVPS => HDMI output
//     primary IVPS -> stream IVPS => encoder => publisher
//     primary IVPS -> record IVPS => encoder => copy(100) => recorder
//   (-> hardware binding, => software pump)
//
//   source processor -> detection IVPS (640x640 B,G,R) => detector => detection copy manager
//     detection copy manager => copy (the objects shown) => box overlay (filter 2 of the primary)
//
// Built on the start-up task, which alone writes the map of pipelines; it is only read after
// the last build (API tasks start then). Never freed while visiond runs.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "libs/streamserver/server.h"
#include "visiond/ax/ax/config.h"
#include "visiond/ax/ax/error.h"
#include "visiond/ax/ax/sdcard.h"
#include "visiond/ax/ax/telemetry.h"
#include "visiond/flow/node/venc.h"
#include "visiond/flow_ipc/pipeline.h"
#include "visiond/flow_ipc/sd_card_path.h"

namespace flow_ipc {

inline constexpr uint64_t kSdCardMinFreeBytes = 10 * 1024 * 1024;  // more than this is needed

class PipelineManager {
 public:
  ~PipelineManager();

  // The pipeline of channel `chn`, or null.
  Pipeline* Get(int chn) const;
  ax::Error SaveConfig() const;
  ax::Error ParseUavInfo(const std::string& line);
  // More than 10 MiB free on the SD card; an unmounted card has none.
  bool SdCardAvailable() const;

  // Builds channel `chn` from its live record and stores it; a failing build logs its error and
  // ends the process.
  Pipeline& CreatePipeline(int chn, std::shared_ptr<ax::SharedConfig> config);
  // The same build answering its error instead; nothing is stored on failure.
  ax::Result<Pipeline*> BuildPipeline(int chn, std::shared_ptr<ax::SharedConfig> config);
  // Waits, up to `limit` for all of them, until every channel whose pictures come from an image
  // sensor (directly, copied or composed) has a picture at its primary stage, so a photo asked
  // for as soon as the API is up needs one grab; a channel still without one is logged. A USB
  // camera or an outside video may take longer or never come, so those are not waited for.
  void AwaitFirstPictures(std::chrono::milliseconds limit);

  // The list as built from; the API may lengthen or shorten it afterwards, so other tasks read
  // it through ConfigList and change it through WithConfigs.
  const ax::Configs& Configs() const { return configs_; }
  ax::Configs ConfigList() const;
  // Runs `f` on the list under its lock (short: no device call inside).
  template <class F>
  auto WithConfigs(F f) {
    std::lock_guard lock(configsMu_);
    return f(configs_);
  }
  ax::SharedUavInfo& UavInfo() { return uavInfo_; }
  const ax::SdCard& SdCard() const { return sdcard_; }
  node::Venc& JencNode() { return *jencNode_; }
  streamserver::Server& StreamServer() { return streamServer_; }

 private:
  friend ax::Result<std::unique_ptr<PipelineManager>> MakePipelineManager(ax::Configs, streamserver::Server&);
  PipelineManager(ax::Configs configs, streamserver::Server& server);

  // Builds channel `chn` of `c` into `parts`, branch by branch; on an error what was built stays
  // in `parts` (nothing is undone). Answers whether the pipeline's tasks are to start: a channel
  // whose source failed runs without nodes and without tasks.
  ax::Result<bool> Build(int chn, const ax::Config& c, PipelineParts& parts);

  std::unique_ptr<node::Venc> jencNode_;
  ax::SharedUavInfo uavInfo_;
  ax::SdCard sdcard_{kSdCardPath};
  mutable std::mutex configsMu_;  // which records the list holds; each record has its own lock
  ax::Configs configs_;
  streamserver::Server& streamServer_;
  // The nodes of builds that failed: kept, not undone, so no pump they started outlives its nodes.
  std::vector<PipelineNodes> failed_;
  std::map<int, std::unique_ptr<Pipeline>> pipelines_;  // last: its tasks end before the rest goes
};

// What the overlay shows of a detector's list: a new list (same RgnIndex and Timestamp) of the
// objects scored at least `showThreshold`, at least 40 pixels wide and high and at most half the
// width x height picture in each direction.
ax::NodeFrame DetectionDisplayFilter(const ax::NodeFrame& frame, double showThreshold, int width, int height);

// Brings the media SDK up (flow::Init) and makes the shared JPEG encoder (3840 x 2160); answers
// the first error.
ax::Result<std::unique_ptr<PipelineManager>> MakePipelineManager(ax::Configs configs, streamserver::Server& server);

// Ends visiond at once with status 1 after a fatal start-up error: capture and pump tasks are
// already running, and no static destructor (OpenCV's thread storage among them) may run under
// them.
[[noreturn]] void ExitFailed();

// MakePipelineManager, a failure logged and ending the process.
std::unique_ptr<PipelineManager> NewPipelineManager(ax::Configs configs, streamserver::Server& server);

}  // namespace flow_ipc
