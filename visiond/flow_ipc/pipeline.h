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
#include "visiond/flow/node/node.h"
#include "visiond/flow/node/recorder.h"
#include "visiond/flow/node/venc.h"
#include "visiond/flow_ipc/info_overlay.h"

namespace flow_ipc {

class PipelineManager;

// The SD card's folders and the beginnings of video and photo file names.
inline constexpr const char* kVideoFolder = "/mnt/mmc//VID/";
inline constexpr const char* kPhotoFolder = "/mnt/mmc//IMG/";
inline constexpr const char* kVideoPrefix = "/mnt/mmc//VID/VID_";
inline constexpr const char* kPhotoPrefix = "/mnt/mmc//IMG/IMG_";

class Pipeline {
 public:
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
  ax::Error SetRc(const std::string& mode);
  ax::Error SetZoom(double factor);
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
  node::Detecter* DetecterNode() const { return detecterNode_; }
  node::CopyManager* DetectCopyManager() const { return detectCopyManager_; }
  node::Osd* BoxOsdNode() const { return boxOsdNode_; }

  // Reports, temperature and lens.
  ax::Error RegisterReportAE(std::shared_ptr<node::TextQueue> queue, int freq);
  ax::Error RegisterReportAF(std::shared_ptr<node::TextQueue> queue, int freq, int x, int y, int w, int h, int hN,
                             int vN, bool raw);
  ax::Error UnRegisterReportAF();
  ax::Error UnRegisterReportAF(const std::shared_ptr<node::TextQueue>& queue);
  ax::Result<int> GetSnsTemp();
  ax::Error ParseLensInfo(const std::string& line);

  // Starts the hot-balance task when HotBalance.Enable is set (once, when built).
  void RunHotBalance();

  // Read-only views for the API and tests.
  const std::shared_ptr<ax::SharedConfig>& Config() const { return config_; }
  ax::LensInfo LensInfo() const { return lensInfo_.Get(); }
  bool PicState() const { return picState_.load(); }
  int SrcWidth() const { return srcWidth_; }
  int SrcHeight() const { return srcHeight_; }
  node::SrcProcessor* SrcProcessorNode() const { return srcProcessorNode_; }
  node::Ivps* PrimaryIvpsNode() const { return primaryIvpsNode_; }
  node::Venc* VencNode() const { return vencNode_; }
  node::Venc* DvrVencNode() const { return dvrVencNode_; }
  node::RtspRecord* RtspNode() const { return rtspNode_; }
  node::Recorder* RecordNode() const { return recordNode_; }
  node::Info* InfoNode() const { return infoNode_; }
  node::Tracker* TrackerNode() const { return trackerNode_; }
  node::Pip* PipNode() const { return pipNode_; }
  node::Node* HdmiNode() const { return hdmiNode_; }
  size_t NodeCount() const { return nodes_.size(); }

 private:
  friend class PipelineManager;
  // newPipeline: an empty pipeline; its refresher begins with Complete.
  Pipeline(PipelineManager& manager, std::shared_ptr<ax::SharedConfig> config);
  void Complete();

  // The encoder setters: `keyword` to every encoder (stream first, then record) with `args`;
  // when one refuses, every encoder asked (the refusing one too) gets `undo` back. A format
  // change (size, codec) ends a running recording once the stream encoder has taken it, and
  // starts a new one when the record encoder then refuses. Settings lock held.
  ax::Error ConfigEncoders(const std::string& keyword, const std::vector<node::VencArg>& args,
                           const std::vector<node::VencArg>& undo, bool formatChange);
  // After a size or codec change: the publisher starts again 1 s later.
  void AfterFormatChange();
  ax::Error StartRecordLocked();  // settings lock held
  void Refresh();
  ax::Result<std::vector<uint8_t>> Encode(const ax::NodeFrame& frame);

  PipelineManager* pipelineManager_;
  ax::SharedUavInfo* uavInfo_;
  ax::SharedLensInfo lensInfo_;
  std::shared_ptr<ax::SharedConfig> config_;
  std::atomic<bool> picState_{false};
  std::shared_mutex lock_;  // photos, one after another
  std::mutex settingsMu_;   // one setter at a time
  int srcWidth_ = 0;
  int srcHeight_ = 0;
  std::string scheme_;
  std::vector<std::unique_ptr<node::Node>> nodes_;  // every node the pipeline built, in build order
  node::SrcProcessor* srcProcessorNode_ = nullptr;
  node::Ivps* primaryIvpsNode_ = nullptr;
  node::Venc* vencNode_ = nullptr;
  node::Venc* dvrVencNode_ = nullptr;
  node::RtspRecord* rtspNode_ = nullptr;
  node::Recorder* recordNode_ = nullptr;
  node::Venc* jencNode_ = nullptr;
  node::Info* infoNode_ = nullptr;
  node::Pip* pipNode_ = nullptr;
  node::Detecter* detecterNode_ = nullptr;
  node::CopyManager* detectCopyManager_ = nullptr;  // fed by the detector; the overlay's and trackers' copies
  node::Osd* boxOsdNode_ = nullptr;                 // box overlay on filter 2 of the primary stage
  node::Node* hdmiNode_ = nullptr;
  // A "pip" channel's overlay shows the zooms of its two channels, resolved at the build.
  std::vector<std::shared_ptr<ax::SharedConfig>> zoomConfigs_;
  node::Tracker* trackerNode_ = nullptr;
  int infoOsdFilter_ = 3;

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
