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
  c.WidthStride = stride > 0 ? stride : common::LineStride(width);
  c.Height = height;
  c.BlkCnt = blocks;
  c.PixelFmt = ax::AX_FORMAT_YUV420_SEMIPLANAR;
  return pool::CreatePool(c);
}

}  // namespace

ax::NodeFrame DetectionDisplayFilter(const ax::NodeFrame& frame, double showThreshold, int width, int height) {
  std::vector<ax::DetectObject> shown;
  if (const std::vector<ax::DetectObject>* objects = ax::ObjectsOf(frame)) {
    for (const ax::DetectObject& o : *objects) {
      if (o.Confidence >= showThreshold && o.W >= kShownMinSizePx && o.H >= kShownMinSizePx && o.W <= width / 2.0 &&
          o.H <= height / 2.0) {
        shown.push_back(o);
      }
    }
  }
  ax::NodeFrame out = ax::MakeObjectsFrame(std::move(shown), frame.RgnIndex);
  out.Timestamp = frame.Timestamp;
  return out;
}

ax::Error PipelineManager::BuildDetection(Pipeline& p, const ax::Config& c) {
  if (p.srcProcessorNode_ == nullptr) return ax::Error("detection needs a source processor");
  auto keep = [&p](auto made) {
    auto* raw = made.get();
    p.nodes_.push_back(std::move(made));
    return raw;
  };
  node::Ivps& primary = *p.primaryIvpsNode_;

  ax::Result<int> poolId = MakePool(p.srcWidth_, p.srcHeight_, kBranchPoolBlocks);
  if (!poolId.ok()) return poolId.error();
  ax::Result<std::unique_ptr<node::Ivps>> made =
      node::NewIvps(p.srcWidth_, p.srcHeight_, primary.SrcImgFormat(), kIvpsDepth, *poolId);
  if (!made.ok()) return made.error();
  node::Ivps* ivps = keep(std::move(*made));
  if (ax::Error err = ivps->ConfigFilter(kDetectFilter, "enable", {kDetectInputWidth, kDetectInputHeight})) return err;
  if (ax::Error err = ivps->ConfigFilter(kDetectFilter, "format", {static_cast<int>(kDetectInputFormat)})) return err;
  if (ax::Error err = flow::Link(*p.srcProcessorNode_, *ivps, true)) return err;

  const ax::RGN crop{.X = 0, .Y = 0, .W = p.srcWidth_, .H = p.srcHeight_};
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
  p.detecterNode_ = keep(std::move(*detecter));
  if (ax::Error err = flow::Link(*ivps, *p.detecterNode_, false)) return err;
  if (ax::Error err = flow::Link(*p.detecterNode_, *p.detectCopyManager_, false)) return err;
  const double showThreshold = c.Detect.ShowThreshold;
  const int w = primary.SrcWidth(), h = primary.SrcHeight();
  node::Copy& shown = p.detectCopyManager_->Copy(kDetectCopyCapacity, [showThreshold, w, h](const ax::NodeFrame& f) {
    return DetectionDisplayFilter(f, showThreshold, w, h);
  });
  return flow::Link(shown, *p.boxOsdNode_, false);
}

PipelineManager::PipelineManager(ax::Configs configs, streamserver::Server& server)
    : configs_(std::move(configs)), streamServer_(server) {}

PipelineManager::~PipelineManager() {
  // The last built first: a "copy" or "pip" channel uses the stages of channels built before it.
  while (!failed_.empty()) failed_.pop_back();
  while (!pipelines_.empty()) pipelines_.erase(std::prev(pipelines_.end()));
}

ax::Result<std::unique_ptr<PipelineManager>> MakePipelineManager(ax::Configs configs, streamserver::Server& server) {
  if (ax::Error err = flow::Init()) return err;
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
  auto it = pipelines_.find(chn);
  return it == pipelines_.end() ? nullptr : it->second.get();
}

ax::Error PipelineManager::SaveConfig() const { return ax::SaveConfigs(ConfigList()); }

ax::Configs PipelineManager::ConfigList() const {
  std::lock_guard lock(configsMu_);
  return configs_;
}

ax::Error PipelineManager::ParseUavInfo(const std::string& line) {
  return uavInfo_.Update([&](ax::UavInfo& u) { return u.Parse(line); });
}

bool PipelineManager::SdCardAvailable() const { return sdcard_.Size() > kSdCardMinFreeBytes; }

Pipeline& PipelineManager::CreatePipeline(int chn, std::shared_ptr<ax::SharedConfig> config) {
  ax::Result<Pipeline*> p = BuildPipeline(chn, std::move(config));
  if (!p.ok()) {
    LOGF("channel %d: %s", chn, p.error().c_str());
    ExitFailed();
  }
  LOGF("channel %d: pipeline built (%s)", chn, (*p)->scheme_.c_str());
  return **p;
}

void PipelineManager::AwaitFirstPictures(std::chrono::milliseconds limit) {
  constexpr int kGrabMs = 100;
  const auto end = std::chrono::steady_clock::now() + limit;
  for (const auto& [chn, p] : pipelines_) {
    if (p->primaryIvpsNode_ == nullptr) continue;
    if (p->scheme_ != "vin" && p->scheme_ != "copy" && p->scheme_ != "pip") continue;
    bool got = false;
    while (!got && std::chrono::steady_clock::now() < end) {
      node::FrameResult f = p->primaryIvpsNode_->GetFrameTimeout(kGrabMs);
      if (f.frame) p->primaryIvpsNode_->ReleaseFrame(*f.frame);
      got = f.frame && !f.err;
    }
    if (!got) LOGF("channel %d: no picture yet; the API starts all the same", chn);
  }
}

ax::Result<Pipeline*> PipelineManager::BuildPipeline(int chn, std::shared_ptr<ax::SharedConfig> shared) {
  std::unique_ptr<Pipeline> made(new Pipeline(*this, std::move(shared)));
  if (ax::Error err = Build(chn, *made)) {
    failed_.push_back(std::move(made));
    return err;
  }
  Pipeline* raw = made.get();
  pipelines_[chn] = std::move(made);
  return raw;
}

ax::Error PipelineManager::Build(int chn, Pipeline& pipeline) {
  Pipeline* p = &pipeline;
  const ax::Config c = p->config_->Get();
  ax::Result<ax::Url> url = ax::ParseUrl(c.Src);
  if (!url.ok()) return url.error();
  p->scheme_ = url->Scheme;
  auto keep = [p](auto made) {
    auto* raw = made.get();
    p->nodes_.push_back(std::move(made));
    return raw;
  };

  // 1. Source.
  ax::Result<SelectedSource> sel = SelectSource(c, *url, [this](int n) -> node::Ivps* {
    Pipeline* other = Get(n);
    return other ? other->primaryIvpsNode_ : nullptr;
  });
  if (!sel.ok()) return sel.error();

  if (sel->kind == SourceKind::kFailed) {
    LOGF("channel %d: %s; the channel runs without nodes", chn, sel->failure.c_str());
    return {};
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
    for (auto& n : src.nodes) p->nodes_.push_back(std::move(n));
    p->pipNode_ = sel->pip;
    for (int from : sel->zoomFrom) {
      if (Pipeline* other = Get(from)) p->zoomConfigs_.push_back(other->config_);
    }
    p->srcWidth_ = src.width;
    p->srcHeight_ = src.height;

    // 2, 3. Source processor on its 4K pool.
    ax::Result<int> spPool =
        MakePool(kSrcProcessorPoolWidth, kSrcProcessorPoolHeight, kSrcProcessorPoolBlocks, kSrcProcessorPoolWidth);
    if (!spPool.ok()) return spPool.error();
    std::vector<int> dewarp;
    if (ax::Error err = ax::ParseDewarpParams(ax::GetQueryParam(*url, "dewarp", kDefaultDewarp).value, dewarp)) {
      return err;
    }
    if (dewarp.size() != kDewarpParams) {
      return ax::Errorf("dewarp: %zu numbers, %zu wanted", dewarp.size(), kDewarpParams);
    }
    std::array<int, kDewarpParams> dewarpParams{};
    std::copy(dewarp.begin(), dewarp.end(), dewarpParams.begin());
    const bool zoomUseGDC = ax::GetQueryParam(*url, "zoomUseGDC", false).value;
    node::SrcProcessorIvpsMade sp =
        node::NewSrcProcessorIvps(*src.node, src.width, src.height, dewarpParams, *spPool, zoomUseGDC);
    if (sp.node) p->srcProcessorNode_ = keep(std::move(sp.node));
    if (sp.err) return sp.err;

    // 4. The configuration on the source processor; sources without a sensor have no night mode.
    if (ax::Error err = p->srcProcessorNode_->NightMode(c.Night)) {
      if (c.Night) LOGF("channel %d: night mode: %s", chn, err.c_str());
    }
    if (ax::Error err = p->srcProcessorNode_->UpsideDown(c.UpsideDown)) return err;
    if (ax::Error err = p->srcProcessorNode_->Dewarp(c.Dewarp)) return err;
    if (ax::Error err = p->srcProcessorNode_->Zoom(c.DigitalZoom)) return err;

    // 5. Source -> source processor.
    if (ax::Error err = flow::Link(*src.node, *p->srcProcessorNode_, src.hardware)) return err;

    // 6. Primary IVPS stage with the information overlay on filter 3.
    ax::Result<int> primaryPool = MakePool(src.width, src.height, kPrimaryPoolBlocks);
    if (!primaryPool.ok()) return primaryPool.error();
    ax::Result<std::unique_ptr<node::Ivps>> primary =
        node::NewIvps(src.width, src.height, src.format, kIvpsDepth, *primaryPool);
    if (!primary.ok()) return primary.error();
    p->primaryIvpsNode_ = keep(std::move(*primary));
    if (ax::Error err = p->primaryIvpsNode_->ConfigFilter(kInfoOsdFilter, "enable", {src.width, src.height})) {
      return err;
    }
    ax::Result<InfoOverlayBuilt> info =
        BuildInfoOverlay(*p->primaryIvpsNode_, kInfoOsdFilter, src.width, src.height, sdcard_, uavInfo_);
    if (!info.ok()) return info.error();
    for (auto& n : info->nodes) p->nodes_.push_back(std::move(n));
    p->infoNode_ = info->info;
    if (!c.InfoOsd) {
      if (ax::Error err = p->primaryIvpsNode_->ConfigFilter(kInfoOsdFilter, "disable")) return err;
    }
    if (ax::Error err = flow::Link(*p->srcProcessorNode_, *p->primaryIvpsNode_, true)) return err;
  } else if (sel->kind == SourceKind::kCopy) {
    // 7. The copied channel's primary stage, shared.
    p->primaryIvpsNode_ = sel->copied;
    p->srcWidth_ = sel->source.width;
    p->srcHeight_ = sel->source.height;
  }

  if (p->primaryIvpsNode_ != nullptr) {
    node::Ivps& primary = *p->primaryIvpsNode_;
    // A branch: its own 2-block pool and an IVPS node at the primary stage's size behind it.
    auto branch = [&](int* poolOut) -> ax::Result<node::Ivps*> {
      ax::Result<int> poolId = MakePool(p->srcWidth_, p->srcHeight_, kBranchPoolBlocks);
      if (!poolId.ok()) return poolId.error();
      if (poolOut) *poolOut = *poolId;
      ax::Result<std::unique_ptr<node::Ivps>> ivps =
          node::NewIvps(primary.SrcWidth(), primary.SrcHeight(), primary.SrcImgFormat(), kIvpsDepth, *poolId);
      if (!ivps.ok()) return ivps.error();
      node::Ivps* raw = keep(std::move(*ivps));
      if (ax::Error err = flow::Link(primary, *raw, true)) return err;
      return raw;
    };

    // 8. The detection copy manager and the box overlay on filter 2, for detection and tracking.
    if (c.Detect.Enable || c.Track.Enable) {
      p->detectCopyManager_ = keep(node::NewCopyManager(-1));
      ax::Result<std::unique_ptr<node::Osd>> osd = BuildBoxOverlay(primary);
      if (!osd.ok()) return osd.error();
      p->boxOsdNode_ = keep(std::move(*osd));
    }

    // 9. Detection: its own IVPS behind the source processor scales to the model's input, the
    // detector's lists go to the detection copy manager, the shown ones to the box overlay.
    if (c.Detect.Enable) {
      if (ax::Error err = BuildDetection(*p, c)) return err;
    }

    // 10. Tracking.
    if (c.Track.Enable) {
      TrackingBranch built;
      ax::Error err = BuildTrackingBranch({.track = c.Track,
                                           .srcWidth = p->srcWidth_,
                                           .srcHeight = p->srcHeight_,
                                           .primary = primary,
                                           .srcProcessor = p->srcProcessorNode_,
                                           .detections = p->detectCopyManager_,
                                           .boxOverlay = p->boxOsdNode_,
                                           .makePool = [](int w, int h) { return MakePool(w, h, kBranchPoolBlocks); }},
                                          built);
      for (auto& n : built.nodes) p->nodes_.push_back(std::move(n));
      if (err) return err;
      p->trackerNode_ = built.tracker;
      // The gimbal board steers after the tracked box: the tracker's second copy, after the
      // box overlay's.
      if (c.Track.RunGbc) {
        if (built.trackerCopies == nullptr) return ax::Error("gimbal board: the tracker has no copies to take");
        ax::Result<std::unique_ptr<node::Gbc>> gbc =
            BuildGbcBranch(*built.trackerCopies, primary.SrcWidth(), primary.SrcHeight());
        if (!gbc.ok()) return gbc.error();
        keep(std::move(*gbc));
      }
    }

    // 11. HDMI output.
    if (c.Hdmi) {
      ax::Result<node::Ivps*> ivps = branch(nullptr);
      if (!ivps.ok()) return ivps.error();
      ax::Result<std::unique_ptr<node::Hdmi>> hdmi = node::NewHdmi(kHdmiDevice, c.Width, c.Height, c.Framerate);
      if (!hdmi.ok()) return hdmi.error();
      p->hdmiNode_ = keep(std::move(*hdmi));
      flow::Link(**ivps, *p->hdmiNode_, false);
    }

    // 12. Stream.
    if (c.Rtsp) {
      ax::Result<node::Ivps*> ivps = branch(nullptr);
      if (!ivps.ok()) return ivps.error();
      ax::Result<std::unique_ptr<node::Venc>> venc = node::NewVenc(c, /*link=*/false);
      if (!venc.ok()) return venc.error();
      p->vencNode_ = keep(std::move(*venc));
      flow::Link(**ivps, *p->vencNode_, false);
      auto* rtsp = keep(node::NewRtspRecordLocal(streamServer_));
      p->rtspNode_ = rtsp;
      flow::Link(*p->vencNode_, *rtsp, false);
    }

    // 13. Record.
    if (c.Dvr) {
      int poolId = -1;
      ax::Result<node::Ivps*> ivps = branch(&poolId);
      if (!ivps.ok()) return ivps.error();
      ax::Result<std::unique_ptr<node::Venc>> venc = node::NewVenc(c, /*link=*/false);
      if (!venc.ok()) return venc.error();
      p->dvrVencNode_ = keep(std::move(*venc));
      flow::Link(**ivps, *p->dvrVencNode_, false);
      node::Copy* copy = keep(node::NewCopy(kRecordCopyCapacity, nullptr, poolId));
      flow::Link(*p->dvrVencNode_, *copy, false);
      p->recordNode_ = keep(node::NewRecorder());
      flow::Link(*copy, *p->recordNode_, false);
    }
  }

  // 14. Completion.
  p->jencNode_ = jencNode_.get();
  p->uavInfo_ = &uavInfo_;
  p->infoOsdFilter_ = kInfoOsdFilter;
  p->Complete();
  p->RunHotBalance();
  return {};
}

}  // namespace flow_ipc
