#include "visiond/flow_ipc/pipeline_manager.h"

#include <array>
#include <cstdlib>
#include <utility>

#include "common/align.h"
#include "common/log.h"
#include "visiond/ax/ax/query.h"
#include "visiond/ax/ax/url.h"
#include "visiond/ax/ax/util.h"
#include "visiond/ax/pool/pool.h"
#include "visiond/flow/flow.h"
#include "visiond/flow/node/copy.h"
#include "visiond/flow/node/hdmi.h"
#include "visiond/flow/node/recorder.h"
#include "visiond/flow/node/rtsp_record_local.h"
#include "visiond/flow/node/src_processor_ivps.h"
#include "visiond/flow/node/venc.h"
#include "visiond/flow_ipc/source_select.h"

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

// The features whose nodes do not exist yet; asking for one fails the build.
ax::Error NotBuiltYet(const ax::Config& c) {
  if (c.Detect.Enable) return ax::Error("detection is not built yet");
  if (c.Track.Enable) return ax::Error("tracking is not built yet");
  return {};
}

}  // namespace

PipelineManager::PipelineManager(ax::Configs configs, streamserver::Server& server)
    : configs_(std::move(configs)), streamServer_(server) {}

PipelineManager::~PipelineManager() = default;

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

std::unique_ptr<PipelineManager> NewPipelineManager(ax::Configs configs, streamserver::Server& server) {
  ax::Result<std::unique_ptr<PipelineManager>> m = MakePipelineManager(std::move(configs), server);
  if (!m.ok()) {
    LOGF("%s", m.error().c_str());
    std::exit(kFailureStatus);
  }
  return std::move(*m);
}

Pipeline* PipelineManager::Get(int chn) const {
  auto it = pipelines_.find(chn);
  return it == pipelines_.end() ? nullptr : it->second.get();
}

ax::Error PipelineManager::SaveConfig() const { return ax::SaveConfigs(configs_); }

ax::Error PipelineManager::ParseUavInfo(const std::string& line) {
  return uavInfo_.Update([&](ax::UavInfo& u) { return u.Parse(line); });
}

bool PipelineManager::SdCardAvailable() const { return sdcard_.Size() > kSdCardMinFreeBytes; }

Pipeline& PipelineManager::CreatePipeline(int chn, std::shared_ptr<ax::SharedConfig> config) {
  ax::Result<Pipeline*> p = BuildPipeline(chn, std::move(config));
  if (!p.ok()) {
    LOGF("channel %d: %s", chn, p.error().c_str());
    std::exit(kFailureStatus);
  }
  LOGF("channel %d: pipeline built (%s)", chn, (*p)->scheme_.c_str());
  return **p;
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

  if (sel->kind == SourceKind::kCopy) {
    // A copy has no source processor: what is fed from one cannot be built on it.
    if (c.Detect.Enable) return ax::Error("copy source: detection needs a source processor of its own");
    if (c.Track.Enable && (c.Track.Algorithm == "cmt" || c.Track.Algorithm == "kcf" || c.Track.Algorithm == "fdsst" ||
                           c.Track.Algorithm == "staple")) {
      return ax::Errorf("copy source: %s tracking needs a source processor of its own", c.Track.Algorithm.c_str());
    }
  }
  if (sel->kind != SourceKind::kDummy) {
    if (ax::Error err = NotBuiltYet(c)) return err;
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
