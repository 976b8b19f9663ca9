/*
 * Looks a channel's URL scheme up in a table of builder functions that share one signature, so a
 * row is called the same way whichever arguments it ignores. In the sources put together here, the
 * `nodes` vector owns the nodes, while `node` is a plain pointer to the one that feeds the next
 * stage. "copy" and "pip" also lean on another channel's primary stage, asked for through
 * `primaryOf`, so the channels they name must be built first. Failures travel up as ax::Error
 * results, except refused USB sizes, which come back as a successful result of kind kFailed.
 */
#include "visiond/flow_ipc/source_select.h"

#include <array>
#include <memory>
#include <string>

#include "common/align.h"
#include "visiond/ax/ax/query.h"
#include "visiond/ax/pool/pool.h"
#include "visiond/ax/sensor/sensor.h"
#include "visiond/flow/flow.h"
#include "visiond/flow/node/pip_npu.h"
#include "visiond/flow/node/pip_vo.h"
#include "visiond/flow/node/vin.h"
#include "visiond/flow_ipc/usb_source.h"

namespace flow_ipc {
namespace {

constexpr int kPipPoolBlocks = 2;
constexpr int kPipIvpsDepth = 1;

using Build = ax::Result<SelectedSource> (*)(const ax::Config&, const ax::Url&, const PrimaryStageOf&);

// Lifts a plain Source into a SelectedSource, whose kind stays at its default, kNodes; an error
// passes through unchanged.
ax::Result<SelectedSource> Nodes(ax::Result<Source> made) {
  if (!made.ok()) return made.error();
  SelectedSource s;
  s.source = std::move(*made);
  return s;
}

ax::Result<SelectedSource> BuildVin(const ax::Config& c, const ax::Url& u, const PrimaryStageOf&) {
  return Nodes(VinSource(c, u));
}
ax::Result<SelectedSource> BuildSeq(const ax::Config& c, const ax::Url& u, const PrimaryStageOf&) {
  return Nodes(SeqSource(c, u));
}
ax::Result<SelectedSource> BuildFFmpeg(const ax::Config& c, const ax::Url& u, const PrimaryStageOf&) {
  return Nodes(FFmpegSource(c, u));
}

// An empty `primaryOf` counts as "no such stage", since calling an empty std::function would
// throw. The node stays with the pipeline that built it: only a plain pointer is kept, so that
// pipeline must outlive the use of `copied`.
ax::Result<SelectedSource> BuildCopy(const ax::Config&, const ax::Url& u, const PrimaryStageOf& primaryOf) {
  const int chn = ax::GetQueryParam(u, "chn", 0).value;
  node::Ivps* stage = primaryOf ? primaryOf(chn) : nullptr;
  if (stage == nullptr) {
    return ax::Errorf("copy source: channel %d has no primary IVPS stage built before this one", chn);
  }
  SelectedSource s;
  s.kind = SourceKind::kCopy;
  s.copied = stage;
  s.source.width = stage->SrcWidth();
  s.source.height = stage->SrcHeight();
  s.source.format = stage->SrcImgFormat();
  return s;
}

ax::Result<SelectedSource> BuildDummy(const ax::Config&, const ax::Url&, const PrimaryStageOf&) {
  SelectedSource s;
  s.kind = SourceKind::kDummy;
  return s;
}

// The infrared camera: its node feeds a CSC node, which feeds the source processor in NV12.
ax::Result<SelectedSource> BuildUsb(const ax::Config&, const ax::Url& u, const PrimaryStageOf&) {
  // Sizes the camera's raw frames cannot hold fail this channel only.
  if (ax::Error err = CheckUsbSizes(u)) {
    // Returned as a value, not as an error: an error from here ends the whole build, while kFailed
    // lets the other channels run.
    SelectedSource s;
    s.kind = SourceKind::kFailed;
    s.failure = err;
    return s;
  }
  ax::Result<UsbSource> usb = BuildUsbSource(u);
  if (!usb.ok()) return usb.error();
  Source s;
  // Taken before the move below, which leaves usb->csc null; the node itself stays at the same
  // address, so the pointer holds.
  s.node = usb->csc.get();
  s.hardware = false;
  s.width = usb->width;
  s.height = usb->height;
  s.format = usb->format;
  s.nodes.push_back(std::move(usb->camera));
  s.nodes.push_back(std::move(usb->csc));
  return Nodes(std::move(s));
}
// For chn0 and then chn1: a 2-block pool and an IVPS node like that channel's primary stage,
// bound to it in hardware; then the compositor reading the two (primary picture from chn0).
ax::Result<SelectedSource> BuildPip(const ax::Config&, const ax::Url& u, const PrimaryStageOf& primaryOf) {
  // The order matters: the first channel is the primary picture and sets the output size. A URL
  // with only "chn1=2" gives {0, 2}.
  const int chns[2] = {ax::GetQueryParam(u, "chn0", 0).value, ax::GetQueryParam(u, "chn1", 1).value};
  const bool npu = ax::GetQueryParam(u, "npu", false).value;
  SelectedSource s;
  node::Ivps* inputs[2] = {};
  for (int i = 0; i < 2; ++i) {
    node::Ivps* stage = primaryOf ? primaryOf(chns[i]) : nullptr;
    if (stage == nullptr) {
      return ax::Errorf("pip source: channel %d has no primary IVPS stage built before this one", chns[i]);
    }
    ax::PoolConfig pc;
    pc.Width = stage->SrcWidth();
    pc.WidthStride = common::LineStride(stage->SrcWidth());
    pc.Height = stage->SrcHeight();
    pc.BlkCnt = kPipPoolBlocks;
    pc.PixelFmt = stage->SrcImgFormat();
    // The pool comes before the node because NewIvps takes its id. Both are sized from what enters
    // the primary stage, not from what it puts out.
    ax::Result<int> poolId = pool::CreatePool(pc);
    if (!poolId.ok()) return poolId.error();
    ax::Result<std::unique_ptr<node::Ivps>> ivps =
        node::NewIvps(stage->SrcWidth(), stage->SrcHeight(), stage->SrcImgFormat(), kPipIvpsDepth, *poolId);
    if (!ivps.ok()) return ivps.error();
    inputs[i] = ivps->get();
    s.source.nodes.push_back(std::move(*ivps));
    if (ax::Error err = flow::Link(*stage, *inputs[i], true)) return err;
  }
  std::unique_ptr<node::Pip> pip;
  if (npu) {
    ax::Result<std::unique_ptr<node::PipNpu>> made = node::NewPipNpu(*inputs[0], *inputs[1]);
    if (!made.ok()) return made.error();
    pip = std::move(*made);
  } else {
    ax::Result<std::unique_ptr<node::PipVo>> made = node::NewPipVo(*inputs[0], *inputs[1]);
    if (!made.ok()) return made.error();
    pip = std::move(*made);
  }
  s.pip = pip.get();
  s.source.node = pip.get();
  s.source.hardware = false;
  // The composed picture has the first input's size whatever the second one is: with 640 x 360 on
  // chn0 and 1280 x 720 on chn1 it is 640 x 360. Its format is NV12 even when the inputs use
  // another one.
  s.source.width = inputs[0]->SrcWidth();
  s.source.height = inputs[0]->SrcHeight();
  s.source.format = ax::AX_FORMAT_YUV420_SEMIPLANAR;
  s.source.nodes.push_back(std::move(pip));
  s.zoomFrom = {chns[0], chns[1]};
  return s;
}

struct SourceRow {
  std::string_view scheme;
  Build build;
};

// Compared exactly with the parsed (lower-case) scheme; a scheme of no row takes the ffmpeg road.
constexpr std::array<SourceRow, 6> kSourceRows = {{
    {"vin", BuildVin},
    {"usb", BuildUsb},
    {"pip", BuildPip},
    {"seq", BuildSeq},
    {"copy", BuildCopy},
    {"dummy", BuildDummy},
}};

}  // namespace

// The options are copied into the callback, which overwrites the sensor's whole option set, so a
// parameter absent from the URL reaches the sensor as 0.
ax::Result<Source> VinSource(const ax::Config& config, const ax::Url& url) {
  const sensor::Option opts{
      .BusId = ax::GetQueryParam(url, "busId", 0).value,
      .ClkIdx = ax::GetQueryParam(url, "clkIdx", 0).value,
      .PhySel = ax::GetQueryParam(url, "phySel", 0).value,
      .Hdr = false,
      .Width = ax::GetQueryParam(url, "width", 0).value,
      .Height = ax::GetQueryParam(url, "height", 0).value,
  };
  sensor::Made made = sensor::New(url.Hostname(), [opts](sensor::Option& o) { o = opts; });
  if (made.err) return made.err;
  ax::Result<std::unique_ptr<node::Vin>> vin = node::NewVin(made.sensor, config.IspParams);
  if (!vin.ok()) return vin.error();
  // One flag drives both mirror and flip, which together turn the picture by 180 degrees.
  if (ax::Error err = (*vin)->MirrorFlip(config.UpsideDown, config.UpsideDown)) return err;
  // The source frame is described by entry 1 of the sensor's channel attributes, not by the URL's
  // width and height, so the sensor must have at least two entries.
  const sensor::ChnAttr& chn1 = made.sensor->GetChnsAttr()[1];
  Source s;
  s.node = vin->get();
  s.hardware = true;
  s.width = chn1.Width;
  s.height = chn1.Height;
  s.format = chn1.ImgFormat;
  s.nodes.push_back(std::move(*vin));
  return s;
}

ax::Result<SelectedSource> SelectSource(const ax::Config& config, const ax::Url& url, const PrimaryStageOf& primaryOf) {
  for (const SourceRow& row : kSourceRows) {
    if (row.scheme == url.Scheme) return row.build(config, url, primaryOf);
  }
  return BuildFFmpeg(config, url, primaryOf);
}

}  // namespace flow_ipc
