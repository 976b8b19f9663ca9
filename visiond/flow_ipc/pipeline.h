// Pipeline: one channel's nodes, built once by the pipeline manager (pipeline_manager.h) and
// never torn down, with the operations the camera control API drives it through: recording,
// publishing, photos, the live setters, tracking, detection, the report streams, the sensor
// temperature and the lens info; plus its two tasks, the 100 ms status refresher and, when
// configured, hot balance.
//
// Thread-safe: operations come from API tasks, several at once on one pipeline.
//   - photos of one channel are taken one after another under the pipeline's photo lock; the
//     shared JPEG encoder is held (Venc::Lock) from its resize to the tagged copy;
//   - every setter runs under the pipeline's settings lock, so two requests at once never leave
//     the Config record different from the device;
//   - the Config, LensInfo and UavInfo records are reached through their own locks (Guarded).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "visiond/ax/ax/config.h"
#include "visiond/ax/ax/error.h"
#include "visiond/ax/ax/telemetry.h"
#include "visiond/flow/node/copy.h"
#include "visiond/flow/node/detecter.h"
#include "visiond/flow/node/ivps.h"
#include "visiond/flow/node/recorder.h"
#include "visiond/flow/node/venc.h"
#include "visiond/flow/node_base.h"
#include "visiond/flow_ipc/info_overlay.h"

namespace flow_ipc {

// The SD card's folders and the beginnings of video and photo file names.
inline constexpr const char* kVideoFolder = "/mnt/mmc//VID/";
inline constexpr const char* kPhotoFolder = "/mnt/mmc//IMG/";
inline constexpr const char* kVideoPrefix = "/mnt/mmc//VID/VID_";
inline constexpr const char* kPhotoPrefix = "/mnt/mmc//IMG/IMG_";

// The nodes of one pipeline, in build order; the single owner. Taken down the last built first.
class PipelineNodes {
 public:
  PipelineNodes() = default;
  PipelineNodes(PipelineNodes&&) noexcept = default;
  PipelineNodes& operator=(PipelineNodes&&) = delete;
  ~PipelineNodes() { Clear(); }

  // Keeps `made`; answers it, still borrowed.
  template <class T>
  T* Keep(std::unique_ptr<T> made) {
    T* raw = made.get();
    nodes_.push_back(std::move(made));
    return raw;
  }
  // Keeps every node of `made`, in its order.
  void Adopt(std::vector<std::unique_ptr<node::Node>>& made) {
    for (auto& n : made) nodes_.push_back(std::move(n));
  }
  size_t size() const { return nodes_.size(); }
  // Takes every node down, the last built first; none is left.
  void Clear();

 private:
  std::vector<std::unique_ptr<node::Node>> nodes_;
};

// What a build hands its pipeline: every node it made, and those the operations reach (null
// where the channel has none).
struct PipelineParts {
  std::string scheme;  // of the source URL
  int srcWidth = 0;
  int srcHeight = 0;
  PipelineNodes nodes;
  node::SrcProcessor* srcProcessorNode = nullptr;
  node::Ivps* primaryIvpsNode = nullptr;
  node::Venc* vencNode = nullptr;
  node::Venc* dvrVencNode = nullptr;
  node::RtspRecord* rtspNode = nullptr;
  node::Recorder* recordNode = nullptr;
  node::Info* infoNode = nullptr;
  node::Pip* pipNode = nullptr;
  node::Detecter* detecterNode = nullptr;
  node::CopyManager* detectCopyManager = nullptr;  // fed by the detector; the overlay's and trackers' copies
  node::Osd* boxOsdNode = nullptr;                 // box overlay on filter 2 of the primary stage
  node::Node* hdmiNode = nullptr;
  node::Tracker* trackerNode = nullptr;
  // A "pip" channel's overlay shows the zooms of its two channels, resolved at the build.
  std::vector<std::shared_ptr<ax::SharedConfig>> zoomConfigs;
  int infoOsdFilter = 3;
};

class Pipeline {
 public:
  // A pipeline of the built `parts`; photos go through the shared `jenc`, their tags come from
  // `uavInfo`. No task runs before Start.
  Pipeline(std::shared_ptr<ax::SharedConfig> config, PipelineParts parts, node::Venc& jenc, ax::SharedUavInfo& uavInfo);
  ~Pipeline();  // ends the pipeline's tasks and closes its nodes; stop the pumps first

  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  // Recording and publishing.
  ax::Error StartRecord();
  ax::Error StopRecord();
  ax::Result<int> IsRecording();  // seconds since the start plus one while recording, else 0
  ax::Error StartPublish(const std::string& url);

  // A JPEG of the primary stage's current picture with EXIF tags, the frame grabbed up to
  // `tries` times (100 ms each).
  ax::Result<std::vector<uint8_t>> Takephoto(int tries);

  // Setters: equal to the Config, nothing is done; else the device call, and only on its success
  // the new value in the Config.
  ax::Error SetSize(int width, int height);
  ax::Error SetType(const std::string& type);
  ax::Error SetBitrate(int bitrate);
  ax::Error SetFps(int fps);
  ax::Error SetRc(const std::string& mode);  // "cbr" constant, any other text variable rate
  ax::Error SetZoom(double factor);          // 1 or less: no zoom; refused only when not finite
  ax::Error SetUpsideDown(bool on);
  ax::Error SetNightMode(bool on);
  ax::Error SetDewarp(bool on);
  ax::Error SetInfoOsd(bool on);
  ax::Error SetPipMode(int mode);
  ax::Error SetSnsFps(int fps);
  ax::Error SetIntegrationTime(int value);

  // Tracking and detection.
  ax::Error StartTracking(double x, double y, int w, int h);
  ax::Error StopTracking();
  ax::Error RegisterTracking(std::shared_ptr<node::TextQueue> queue);
  ax::Error StartDetect();
  ax::Error StopDetect();
  // The detection branch's detector and the copy manager its lists go to (null without one).
  node::Detecter* DetecterNode() const { return parts_.detecterNode; }
  node::CopyManager* DetectCopyManager() const { return parts_.detectCopyManager; }
  node::Osd* BoxOsdNode() const { return parts_.boxOsdNode; }

  // Reports, temperature and lens.
  ax::Error RegisterReportAE(std::shared_ptr<node::TextQueue> queue, int freq);
  ax::Error RegisterReportAF(std::shared_ptr<node::TextQueue> queue, int freq, int x, int y, int w, int h, int hN,
                             int vN, bool raw);
  ax::Error UnRegisterReportAF();
  ax::Error UnRegisterReportAF(const std::shared_ptr<node::TextQueue>& queue);
  ax::Result<int> GetSnsTemp();
  ax::Error ParseLensInfo(const std::string& line);

  // Starts the pipeline's tasks, once, after its build: the 100 ms status refresher, then hot
  // balance when HotBalance.Enable is set.
  void Start();

  // Read-only views for the API and tests.
  const std::shared_ptr<ax::SharedConfig>& Config() const { return config_; }
  ax::LensInfo LensInfo() const { return lensInfo_.Get(); }
  bool PicState() const { return picState_.load(); }
  int SrcWidth() const { return parts_.srcWidth; }
  int SrcHeight() const { return parts_.srcHeight; }
  node::SrcProcessor* SrcProcessorNode() const { return parts_.srcProcessorNode; }
  node::Ivps* PrimaryIvpsNode() const { return parts_.primaryIvpsNode; }
  node::Venc* VencNode() const { return parts_.vencNode; }
  node::Venc* DvrVencNode() const { return parts_.dvrVencNode; }
  node::RtspRecord* RtspNode() const { return parts_.rtspNode; }
  node::Recorder* RecordNode() const { return parts_.recordNode; }
  node::Info* InfoNode() const { return parts_.infoNode; }
  node::Tracker* TrackerNode() const { return parts_.trackerNode; }
  node::Pip* PipNode() const { return parts_.pipNode; }
  node::Node* HdmiNode() const { return parts_.hdmiNode; }
  size_t NodeCount() const { return parts_.nodes.size(); }
  const std::string& Scheme() const { return parts_.scheme; }

 private:
  // The encoder setters: `keyword` to every encoder (stream first, then record) with `args`;
  // when one refuses, every encoder asked (the refusing one too) gets `undo` back. A format
  // change (size, codec) ends a running recording once the stream encoder has taken it, and
  // starts a new one when the record encoder then refuses. Settings lock held.
  ax::Error ConfigEncoders(const std::string& keyword, const std::vector<node::VencArg>& args,
                           const std::vector<node::VencArg>& undo, bool formatChange);
  // After a size or codec change: the publisher starts again 1 s later.
  void AfterFormatChange();
  ax::Error StartRecordLocked();  // settings lock held
  void RunHotBalance();
  void Refresh();
  ax::Result<std::vector<uint8_t>> Encode(const ax::NodeFrame& frame);

  PipelineParts parts_;
  node::Venc* jencNode_;
  ax::SharedUavInfo* uavInfo_;
  ax::SharedLensInfo lensInfo_;
  std::shared_ptr<ax::SharedConfig> config_;
  std::atomic<bool> picState_{false};
  std::shared_mutex lock_;  // photos, one after another
  std::mutex settingsMu_;   // one setter at a time

  std::mutex picTimerMu_;
  std::jthread picTimer_;  // clears picState_ 200 ms after the photo that set it
  std::jthread hotBalance_;
  std::jthread refresher_;  // last: ends first
};

// Writes a photo to the SD card as "/mnt/mmc//IMG/IMG_" + the 14 time digits + ".jpg", or with
// "_1", "_2", ... before ".jpg" when that name is taken; through a temporary name and a rename,
// so a reader never sees half a picture and two photos in one second are both kept. Answers the
// device path written.
ax::Result<std::string> SavePhoto(const std::vector<uint8_t>& jpeg);

}  // namespace flow_ipc
