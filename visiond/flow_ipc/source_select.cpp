#include "visiond/flow_ipc/source_select.h"

#include <array>
#include <memory>
#include <string>

#include "korvel/usb_source.h"
#include "visiond/ax/ax/query.h"
#include "visiond/ax/sensor/sensor.h"
#include "visiond/flow/node/vin.h"

namespace flow_ipc {
namespace {

using Build = ax::Result<SelectedSource> (*)(const ax::Config&, const ax::Url&, const PrimaryStageOf&);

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
  ax::Result<korvel::UsbSource> usb = korvel::BuildUsbSource(u);
  if (!usb.ok()) return usb.error();
  Source s;
  s.node = usb->csc.get();
  s.hardware = false;
  s.width = usb->width;
  s.height = usb->height;
  s.format = usb->format;
  s.nodes.push_back(std::move(usb->camera));
  s.nodes.push_back(std::move(usb->csc));
  return Nodes(std::move(s));
}
ax::Result<SelectedSource> BuildPip(const ax::Config&, const ax::Url&, const PrimaryStageOf&) {
  return ax::Error("pip source: not built yet");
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
  if (ax::Error err = (*vin)->MirrorFlip(config.UpsideDown, config.UpsideDown)) return err;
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
