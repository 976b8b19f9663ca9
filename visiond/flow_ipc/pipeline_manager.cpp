/*
 * Builds one pipeline per channel and keeps the results by channel number. Build parses the source
 * URL, selects the source and runs the branch builders in a fixed order, because later ones read
 * the pointers and sizes that earlier ones left in the shared PipelineParts. The primary IVPS
 * stage is the hub: the box overlay, HDMI, stream and record branches hang on it, while detection
 * takes its pictures from the source processor. A "copy" or "pip" channel borrows stages of
 * channels already in the map, so those must be built first. BuildPipeline then wraps the parts in
 * a Pipeline, or sets the nodes of a failed build aside until destruction.
 */
#include "visiond/flow_ipc/pipeline_manager.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <utility>

#include "common/align.h"
#include "common/log.h"
#include "visiond/ax/ax/query.h"
#include "visiond/ax/ax/url.h"
#include "visiond/ax/ax/util.h"
#include "visiond/ax/pool/pool.h"
#include "visiond/flow/flow.h"
#include "visiond/flow/node/copy.h"
#include "visiond/flow/node/detecter.h"
#include "visiond/flow/node/hdmi.h"
#include "visiond/flow/node/recorder.h"
#include "visiond/flow/node/rtsp_record_local.h"
#include "visiond/flow/node/src_processor_ivps.h"
#include "visiond/flow/node/venc.h"
#include "visiond/flow_ipc/gbc_branch.h"
#include "visiond/flow_ipc/source_select.h"
#include "visiond/flow_ipc/tracking_branch.h"

namespace flow_ipc {
namespace {

constexpr int kFailureStatus = 1;
constexpr int kIvpsDepth = 1;
// BuildPrimaryStage puts the overlay on this filter and Build hands the same number to the
// pipeline as infoOsdFilter, so both must keep using one constant.
constexpr int kInfoOsdFilter = 3;
constexpr int kHdmiDevice = 0;
constexpr int kSrcProcessorPoolWidth = 3840;
constexpr int kSrcProcessorPoolHeight = 2160;
constexpr int kSrcProcessorPoolBlocks = 4;
constexpr int kPrimaryPoolBlocks = 4;
constexpr int kBranchPoolBlocks = 2;
constexpr size_t kRecordCopyCapacity = 100;
constexpr int kJpegWidth = 3840;
constexpr int kJpegHeight = 2160;
constexpr int kDetectFilter = 0;
// These three values both set up the detection stage's filter and are compared with what the
// loaded model reports, so changing them also changes which models are accepted.
constexpr int kDetectInputWidth = 640;
constexpr int kDetectInputHeight = 640;
constexpr ax::AX_IMG_FORMAT_E kDetectInputFormat = ax::AX_FORMAT_BGR888;
constexpr double kShownMinSizePx = 40;
constexpr size_t kDetectCopyCapacity = 1;
constexpr const char* kDefaultDewarp = "0,0,0,0,0,0";
constexpr size_t kDewarpParams = 6;

// A private pool; the stride is the width raised to the next multiple of 64 unless given.
ax::Result<int> MakePool(int width, int height, int blocks, int stride = 0) {
  ax::PoolConfig c;
  c.Width = width;
  // A width of 1000 gives a stride of 1024, while 1920 is already 30 times 64 and stays. A stride
  // of zero or less counts as not given.
  c.WidthStride = stride > 0 ? stride : common::LineStride(width);
  c.Height = height;
  c.BlkCnt = blocks;
  c.PixelFmt = ax::AX_FORMAT_YUV420_SEMIPLANAR;
  return pool::CreatePool(c);
}

// The branches of a build, in build order. Each keeps what it makes in the parts as it goes, so
// on an error what was built is kept (nothing is undone) and the error answered.

// 2, 3, 4, 5. The source processor on its 4K pool, the configuration on it, the source feeding it.
ax::Error BuildSourceProcessor(int chn, const ax::Config& c, const ax::Url& url, Source& src, PipelineParts& p) {
  // This pool has a fixed size and does not follow src.width and src.height. The stride is given
  // outright; 3840 is 60 times 64, so rounding would not change it.
  ax::Result<int> spPool =
      MakePool(kSrcProcessorPoolWidth, kSrcProcessorPoolHeight, kSrcProcessorPoolBlocks, kSrcProcessorPoolWidth);
  if (!spPool.ok()) return spPool.error();
  std::vector<int> dewarp;
  // Without a "dewarp" parameter the default of six zeros is parsed, which passes the count check
  // below.
  if (ax::Error err = ax::ParseDewarpParams(ax::GetQueryParam(url, "dewarp", kDefaultDewarp).value, dewarp)) {
    return err;
  }
  // This has to come before the copy: the array holds exactly six numbers, so seven would be
  // written past its end, and five would leave the last one silently at zero.
  if (dewarp.size() != kDewarpParams) {
    return ax::Errorf("dewarp: %zu numbers, %zu wanted", dewarp.size(), kDewarpParams);
  }
  std::array<int, kDewarpParams> dewarpParams{};
  std::copy(dewarp.begin(), dewarp.end(), dewarpParams.begin());
  const bool zoomUseGDC = ax::GetQueryParam(url, "zoomUseGDC", false).value;
  node::SrcProcessorIvpsMade sp =
      node::NewSrcProcessorIvps(*src.node, src.width, src.height, dewarpParams, *spPool, zoomUseGDC);
  // The maker can answer a node together with an error, so the node is kept before the error is
  // looked at. The calls below rely on a node being there whenever there is no error.
  if (sp.node) p.srcProcessorNode = p.nodes.Keep(std::move(sp.node));
  if (sp.err) return sp.err;

  // Sources without a sensor have no night mode.
  if (ax::Error err = p.srcProcessorNode->NightMode(c.Night)) {
    // A refusal does not end the build, and it is logged only when the configuration asked for
    // night mode.
    if (c.Night) LOGF("channel %d: night mode: %s", chn, err.c_str());
  }
  // Unlike night mode, an error from one of these three settings ends the build. They are applied
  // before the link below connects the source.
  if (ax::Error err = p.srcProcessorNode->UpsideDown(c.UpsideDown)) return err;
  if (ax::Error err = p.srcProcessorNode->Dewarp(c.Dewarp)) return err;
  if (ax::Error err = p.srcProcessorNode->Zoom(c.DigitalZoom)) return err;

  // The last argument chooses between hardware binding (true) and a software pump (false); here
  // the selected source decides.
  return flow::Link(*src.node, *p.srcProcessorNode, src.hardware);
}

// 6. The primary IVPS stage with the information overlay on filter 3, behind the source processor.
ax::Error BuildPrimaryStage(const ax::Config& c, const Source& src, PipelineParts& p, const ax::SdCard& sdcard,
                            ax::SharedUavInfo& uavInfo) {
  ax::Result<int> primaryPool = MakePool(src.width, src.height, kPrimaryPoolBlocks);
  if (!primaryPool.ok()) return primaryPool.error();
  ax::Result<std::unique_ptr<node::Ivps>> primary =
      node::NewIvps(src.width, src.height, src.format, kIvpsDepth, *primaryPool);
  if (!primary.ok()) return primary.error();
  p.primaryIvpsNode = p.nodes.Keep(std::move(*primary));
  if (ax::Error err = p.primaryIvpsNode->ConfigFilter(kInfoOsdFilter, "enable", {src.width, src.height})) {
    return err;
  }
  ax::Result<InfoOverlayBuilt> info =
      BuildInfoOverlay(*p.primaryIvpsNode, kInfoOsdFilter, src.width, src.height, sdcard, uavInfo);
  if (!info.ok()) return info.error();
  p.nodes.Adopt(info->nodes);
  p.infoNode = info->info;
  // The overlay is built either way and only its filter is turned off, so infoNode is set under
  // both settings and the overlay can be switched on later.
  if (!c.InfoOsd) {
    if (ax::Error err = p.primaryIvpsNode->ConfigFilter(kInfoOsdFilter, "disable")) return err;
  }
  return flow::Link(*p.srcProcessorNode, *p.primaryIvpsNode, true);
}

// An output branch: its own 2-block pool (its id in `poolOut`) and an IVPS node at the primary
// stage's size behind it.
ax::Result<node::Ivps*> BuildBranchStage(PipelineParts& p, int* poolOut) {
  node::Ivps& primary = *p.primaryIvpsNode;
  ax::Result<int> poolId = MakePool(p.srcWidth, p.srcHeight, kBranchPoolBlocks);
  if (!poolId.ok()) return poolId.error();
  // Only the record branch asks for the pool id, for its copy node; the HDMI and stream branches
  // pass null.
  if (poolOut) *poolOut = *poolId;
  ax::Result<std::unique_ptr<node::Ivps>> ivps =
      node::NewIvps(primary.SrcWidth(), primary.SrcHeight(), primary.SrcImgFormat(), kIvpsDepth, *poolId);
  if (!ivps.ok()) return ivps.error();
  // Keep takes over ownership and answers a plain pointer. Doing this before the link means that a
  // failed link leaves the node in the parts instead of destroying it here.
  node::Ivps* raw = p.nodes.Keep(std::move(*ivps));
  if (ax::Error err = flow::Link(primary, *raw, true)) return err;
  return raw;
}

// 8. The detection copy manager and the box overlay on filter 2, for detection and tracking.
ax::Error BuildBoxStage(PipelineParts& p) {
  // BuildDetection and BuildTracking both read detectCopyManager and boxOsdNode from the parts, so
  // this stage has to be built before either. On a copy channel primaryIvpsNode belongs to the
  // copied channel, and the box overlay is then made on that shared stage.
  p.detectCopyManager = p.nodes.Keep(node::NewCopyManager(-1));
  ax::Result<std::unique_ptr<node::Osd>> osd = BuildBoxOverlay(*p.primaryIvpsNode);
  if (!osd.ok()) return osd.error();
  p.boxOsdNode = p.nodes.Keep(std::move(*osd));
  return {};
}

// 9. Detection: its own IVPS behind the source processor scales to the model's input, the
// detector's lists go to the detection copy manager, the shown ones to the box overlay.
ax::Error BuildDetection(const ax::Config& c, PipelineParts& p) {
  // Build already turns down detection on a copy, which has a primary stage but no source
  // processor. The check here covers the dereference of srcProcessorNode below.
  if (p.srcProcessorNode == nullptr) return ax::Error("detection needs a source processor");
  node::Ivps& primary = *p.primaryIvpsNode;

  ax::Result<int> poolId = MakePool(p.srcWidth, p.srcHeight, kBranchPoolBlocks);
  if (!poolId.ok()) return poolId.error();
  ax::Result<std::unique_ptr<node::Ivps>> made =
      node::NewIvps(p.srcWidth, p.srcHeight, primary.SrcImgFormat(), kIvpsDepth, *poolId);
  if (!made.ok()) return made.error();
  node::Ivps* ivps = p.nodes.Keep(std::move(*made));
  // Size and format are both set before the link, so the stage is already configured for the model
  // when the source processor is connected to it.
  if (ax::Error err = ivps->ConfigFilter(kDetectFilter, "enable", {kDetectInputWidth, kDetectInputHeight})) return err;
  if (ax::Error err = ivps->ConfigFilter(kDetectFilter, "format", {static_cast<int>(kDetectInputFormat)})) return err;
  if (ax::Error err = flow::Link(*p.srcProcessorNode, *ivps, true)) return err;

  // The crop covers the whole source picture.
  const ax::RGN crop{.X = 0, .Y = 0, .W = p.srcWidth, .H = p.srcHeight};
  ax::Result<std::unique_ptr<node::Detecter>> detecter =
      node::NewDetecter(primary.SrcWidth(), primary.SrcHeight(), crop, c.Detect);
  if (!detecter.ok()) return detecter.error();
  // The stage above feeds what the model must take; any other model would refuse every picture.
  if ((*detecter)->LetterBoxWidth() != kDetectInputWidth || (*detecter)->LetterBoxHeight() != kDetectInputHeight ||
      (*detecter)->ImageFormat() != kDetectInputFormat) {
    return ax::Errorf(
        "detection: the model takes %dx%d pictures of format %d; the detection stage gives %dx%d of "
        "format %d",
        (*detecter)->LetterBoxWidth(), (*detecter)->LetterBoxHeight(), static_cast<int>((*detecter)->ImageFormat()),
        kDetectInputWidth, kDetectInputHeight, static_cast<int>(kDetectInputFormat));
  }
  // The detector is kept only after its model has passed the check. One that does not fit is
  // destroyed on return without having been linked, while the IVPS stage made for it stays in the
  // parts.
  p.detecterNode = p.nodes.Keep(std::move(*detecter));
  if (ax::Error err = flow::Link(*ivps, *p.detecterNode, false)) return err;
  if (ax::Error err = flow::Link(*p.detecterNode, *p.detectCopyManager, false)) return err;
  const double showThreshold = c.Detect.ShowThreshold;
  const int w = primary.SrcWidth(), h = primary.SrcHeight();
  // The filter goes on running after this function has returned, so it captures values and no
  // references. A later change of ShowThreshold in the configuration therefore does not reach it.
  node::Copy& shown = p.detectCopyManager->Copy(kDetectCopyCapacity, [showThreshold, w, h](const ax::NodeFrame& f) {
    return DetectionDisplayFilter(f, showThreshold, w, h);
  });
  return flow::Link(shown, *p.boxOsdNode, false);
}

// 10. Tracking, and the gimbal board steering after the tracked box when asked for.
ax::Error BuildTracking(const ax::Config& c, PipelineParts& p) {
  node::Ivps& primary = *p.primaryIvpsNode;
  TrackingBranch built;
  // On a copy channel srcProcessor is null. Build has by then refused the algorithms that
  // IsImageTracker names, so only the others get here without a source processor.
  ax::Error err = BuildTrackingBranch({.track = c.Track,
                                       .srcWidth = p.srcWidth,
                                       .srcHeight = p.srcHeight,
                                       .primary = primary,
                                       .srcProcessor = p.srcProcessorNode,
                                       .detections = p.detectCopyManager,
                                       .boxOverlay = p.boxOsdNode,
                                       .makePool = [](int w, int h) { return MakePool(w, h, kBranchPoolBlocks); }},
                                      built);
  // The nodes are adopted before the error is checked, so those of a half-built branch are kept
  // with the rest of the failed build.
  p.nodes.Adopt(built.nodes);
  if (err) return err;
  p.trackerNode = built.tracker;
  // The gimbal board steers after the tracked box: the tracker's second copy, after the box
  // overlay's.
  if (c.Track.RunGbc) {
    if (built.trackerCopies == nullptr) return ax::Error("gimbal board: the tracker has no copies to take");
    ax::Result<std::unique_ptr<node::Gbc>> gbc =
        BuildGbcBranch(*built.trackerCopies, primary.SrcWidth(), primary.SrcHeight());
    if (!gbc.ok()) return gbc.error();
    p.nodes.Keep(std::move(*gbc));
  }
  return {};
}

// 11. HDMI output.
ax::Error BuildHdmi(const ax::Config& c, PipelineParts& p) {
  ax::Result<node::Ivps*> ivps = BuildBranchStage(p, nullptr);
  if (!ivps.ok()) return ivps.error();
  // The output takes the configured size, not the source's: a 1280x720 sensor channel configured
  // as 640x360 is shown at 640x360.
  ax::Result<std::unique_ptr<node::Hdmi>> hdmi = node::NewHdmi(kHdmiDevice, c.Width, c.Height, c.Framerate);
  if (!hdmi.ok()) return hdmi.error();
  p.hdmiNode = p.nodes.Keep(std::move(*hdmi));
  flow::Link(**ivps, *p.hdmiNode, false);
  return {};
}

// 12. Stream: encoder, then publisher.
ax::Error BuildStream(const ax::Config& c, PipelineParts& p, streamserver::Server& server) {
  ax::Result<node::Ivps*> ivps = BuildBranchStage(p, nullptr);
  if (!ivps.ok()) return ivps.error();
  // The encoder is made from the same configuration as the record branch's but is a separate node,
  // so stream and recording each have their own.
  ax::Result<std::unique_ptr<node::Venc>> venc = node::NewVenc(c, /*link=*/false);
  if (!venc.ok()) return venc.error();
  p.vencNode = p.nodes.Keep(std::move(*venc));
  flow::Link(**ivps, *p.vencNode, false);
  p.rtspNode = p.nodes.Keep(node::NewRtspRecordLocal(server));
  flow::Link(*p.vencNode, *p.rtspNode, false);
  return {};
}

// 13. Record: encoder, a copy of 100 on the branch's pool, then recorder.
ax::Error BuildRecord(const ax::Config& c, PipelineParts& p) {
  // BuildBranchStage fills this in before it can succeed, so the -1 does not reach NewCopy.
  int poolId = -1;
  ax::Result<node::Ivps*> ivps = BuildBranchStage(p, &poolId);
  if (!ivps.ok()) return ivps.error();
  ax::Result<std::unique_ptr<node::Venc>> venc = node::NewVenc(c, /*link=*/false);
  if (!venc.ok()) return venc.error();
  p.dvrVencNode = p.nodes.Keep(std::move(*venc));
  flow::Link(**ivps, *p.dvrVencNode, false);
  node::Copy* copy = p.nodes.Keep(node::NewCopy(kRecordCopyCapacity, nullptr, poolId));
  flow::Link(*p.dvrVencNode, *copy, false);
  p.recordNode = p.nodes.Keep(node::NewRecorder());
  flow::Link(*copy, *p.recordNode, false);
  return {};
}

}  // namespace

ax::NodeFrame DetectionDisplayFilter(const ax::NodeFrame& frame, double showThreshold, int width, int height) {
  std::vector<ax::DetectObject> shown;
  // A frame that carries no object list is treated like an empty one: a frame with no objects is
  // still answered.
  if (const std::vector<ax::DetectObject>* objects = ax::ObjectsOf(frame)) {
    for (const ax::DetectObject& o : *objects) {
      // All limits are inclusive. On a 1920x1080 stage with a threshold of 0.5, an object of
      // 960x540 scored 0.9 passes, while one 961 wide, one 39.9 wide or one scored 0.49 is
      // dropped. Dividing by 2.0 keeps the half of an odd size: 641 gives 320.5.
      if (o.Confidence >= showThreshold && o.W >= kShownMinSizePx && o.H >= kShownMinSizePx && o.W <= width / 2.0 &&
          o.H <= height / 2.0) {
        shown.push_back(o);
      }
    }
  }
  ax::NodeFrame out = ax::MakeObjectsFrame(std::move(shown), frame.RgnIndex);
  // MakeObjectsFrame is given the objects and the region index only, so the timestamp is carried
  // over separately.
  out.Timestamp = frame.Timestamp;
  return out;
}

// The server is held by reference and must outlive the manager.
PipelineManager::PipelineManager(ax::Configs configs, streamserver::Server& server)
    : configs_(std::move(configs)), streamServer_(server) {}

PipelineManager::~PipelineManager() {
  // The last built first: a "copy" or "pip" channel uses the stages of channels built before it.
  while (!failed_.empty()) failed_.pop_back();
  while (!pipelines_.empty()) pipelines_.erase(std::prev(pipelines_.end()));
}

ax::Result<std::unique_ptr<PipelineManager>> MakePipelineManager(ax::Configs configs, streamserver::Server& server) {
  // This has to succeed before any node is made, the JPEG encoder below included.
  if (ax::Error err = flow::Init()) return err;
  // The constructor is private and this function is a friend; std::make_unique could not reach it.
  std::unique_ptr<PipelineManager> m(new PipelineManager(std::move(configs), server));
  ax::Config jpeg;
  jpeg.Type = "jpeg";
  jpeg.Width = kJpegWidth;
  jpeg.Height = kJpegHeight;
  ax::Result<std::unique_ptr<node::Venc>> jenc = node::NewVenc(jpeg, /*link=*/false);
  if (!jenc.ok()) return jenc.error();
  m->jencNode_ = std::move(*jenc);
  return m;
}

void ExitFailed() {
  // std::_Exit does not flush the standard streams, so without these two calls buffered output,
  // such as the message explaining the exit, could be lost.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(kFailureStatus);
}

std::unique_ptr<PipelineManager> NewPipelineManager(ax::Configs configs, streamserver::Server& server) {
  ax::Result<std::unique_ptr<PipelineManager>> m = MakePipelineManager(std::move(configs), server);
  if (!m.ok()) {
    LOGF("%s", m.error().c_str());
    ExitFailed();
  }
  return std::move(*m);
}

Pipeline* PipelineManager::Get(int chn) const {
  // A channel is stored only once its build has succeeded, so a channel that names itself as its
  // source finds null here.
  auto it = pipelines_.find(chn);
  return it == pipelines_.end() ? nullptr : it->second.get();
}

// ConfigList answers a copy, so the list's lock is no longer held while SaveConfigs runs.
ax::Error PipelineManager::SaveConfig() const { return ax::SaveConfigs(ConfigList()); }

ax::Configs PipelineManager::ConfigList() const {
  std::lock_guard lock(configsMu_);
  return configs_;
}

ax::Error PipelineManager::ParseUavInfo(const std::string& line) {
  return uavInfo_.Update([&](ax::UavInfo& u) { return u.Parse(line); });
}

// The comparison is strict: exactly 10485760 bytes is not enough.
bool PipelineManager::SdCardAvailable() const { return sdcard_.Size() > kSdCardMinFreeBytes; }

Pipeline& PipelineManager::CreatePipeline(int chn, std::shared_ptr<ax::SharedConfig> config) {
  ax::Result<Pipeline*> p = BuildPipeline(chn, std::move(config));
  if (!p.ok()) {
    LOGF("channel %d: %s", chn, p.error().c_str());
    ExitFailed();
  }
  LOGF("channel %d: pipeline built (%s)", chn, (*p)->Scheme().c_str());
  return **p;
}

void PipelineManager::AwaitFirstPictures(std::chrono::milliseconds limit) {
  constexpr int kGrabMs = 100;
  // One deadline serves all channels. With a limit of 1000 ms, a first channel without pictures
  // can use it up in about ten grabs of 100 ms; the channels after it are then not tried at all
  // and are logged as having no picture.
  const auto end = std::chrono::steady_clock::now() + limit;
  for (const auto& [chn, p] : pipelines_) {
    // A sensor channel whose source failed is stored without nodes, so its scheme alone does not
    // prove that there is a stage to wait for.
    if (p->PrimaryIvpsNode() == nullptr) continue;
    if (p->Scheme() != "vin" && p->Scheme() != "copy" && p->Scheme() != "pip") continue;
    bool got = false;
    while (!got && std::chrono::steady_clock::now() < end) {
      node::FrameResult f = p->PrimaryIvpsNode()->GetFrameTimeout(kGrabMs);
      // The frame is given back even when it came with an error; such a frame does not count as a
      // picture and the loop tries again.
      if (f.frame) p->PrimaryIvpsNode()->ReleaseFrame(*f.frame);
      got = f.frame && !f.err;
    }
    if (!got) LOGF("channel %d: no picture yet; the API starts all the same", chn);
  }
}

ax::Result<Pipeline*> PipelineManager::BuildPipeline(int chn, std::shared_ptr<ax::SharedConfig> shared) {
  PipelineParts parts;
  ax::Result<bool> run = Build(chn, shared->Get(), parts);
  if (!run.ok()) {
    // Left in `parts`, the nodes would be destroyed on return while pumps started for them may
    // still be running.
    failed_.push_back(std::move(parts.nodes));
    return run.error();
  }
  auto made = std::make_unique<Pipeline>(std::move(shared), std::move(parts), *jencNode_, uavInfo_);
  // A channel whose source failed is stored like any other, but its tasks are not started.
  if (*run) made->Start();
  Pipeline* raw = made.get();
  // Each channel number is to be built once: storing a second pipeline under it destroys the
  // first, whose stages other channels may be using.
  pipelines_[chn] = std::move(made);
  return raw;
}

ax::Result<bool> PipelineManager::Build(int chn, const ax::Config& c, PipelineParts& p) {
  ax::Result<ax::Url> url = ax::ParseUrl(c.Src);
  if (!url.ok()) return url.error();
  p.scheme = url->Scheme;

  // 1. Source.
  ax::Result<SelectedSource> sel = SelectSource(c, *url, [this](int n) -> node::Ivps* {
    Pipeline* other = Get(n);
    return other ? other->PrimaryIvpsNode() : nullptr;
  });
  if (!sel.ok()) return sel.error();

  // A source that fails this way costs only its own channel. An error answered from this function
  // instead makes CreatePipeline end the process.
  if (sel->kind == SourceKind::kFailed) {
    LOGF("channel %d: %s; the channel runs without nodes", chn, sel->failure.c_str());
    return false;
  }
  if (sel->kind == SourceKind::kCopy) {
    // A copy has no source processor: what is fed from one cannot be built on it.
    if (c.Detect.Enable) return ax::Error("copy source: detection needs a source processor of its own");
    if (c.Track.Enable && IsImageTracker(c.Track.Algorithm)) {
      return ax::Errorf("copy source: %s tracking needs a source processor of its own", c.Track.Algorithm.c_str());
    }
  }
  if (sel->kind == SourceKind::kNodes) {
    Source& src = sel->source;
    p.nodes.Adopt(src.nodes);
    p.pipNode = sel->pip;
    for (int from : sel->zoomFrom) {
      // Channels that are not in the map are passed over without an error.
      if (Pipeline* other = Get(from)) p.zoomConfigs.push_back(other->Config());
    }
    // The branch stages and the detection stage size their pools from these two, so they are set
    // before any of those builders runs.
    p.srcWidth = src.width;
    p.srcHeight = src.height;
    if (ax::Error err = BuildSourceProcessor(chn, c, *url, src, p)) return err;
    if (ax::Error err = BuildPrimaryStage(c, src, p, sdcard_, uavInfo_)) return err;
  } else if (sel->kind == SourceKind::kCopy) {
    // 7. The copied channel's primary stage, shared.
    p.primaryIvpsNode = sel->copied;
    p.srcWidth = sel->source.width;
    p.srcHeight = sel->source.height;
  }

  // A "dummy" source has no primary stage, so there is nothing to attach a branch to. The channel
  // ends up without nodes but still answers true, and its tasks are started.
  if (p.primaryIvpsNode != nullptr) {
    if (c.Detect.Enable || c.Track.Enable) {
      if (ax::Error err = BuildBoxStage(p)) return err;
    }
    if (c.Detect.Enable) {
      if (ax::Error err = BuildDetection(c, p)) return err;
    }
    if (c.Track.Enable) {
      if (ax::Error err = BuildTracking(c, p)) return err;
    }
    if (c.Hdmi) {
      if (ax::Error err = BuildHdmi(c, p)) return err;
    }
    if (c.Rtsp) {
      if (ax::Error err = BuildStream(c, p, streamServer_)) return err;
    }
    if (c.Dvr) {
      if (ax::Error err = BuildRecord(c, p)) return err;
    }
  }

  // 14. Completion.
  p.infoOsdFilter = kInfoOsdFilter;
  return true;
}

}  // namespace flow_ipc
