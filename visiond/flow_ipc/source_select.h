// The first step of a pipeline build: the channel's source URL turned into the node that feeds
// the source processor. The URL's scheme picks a row of one table (SourceRows); every row but
// "copy" and "dummy" gives a Source (file_sources.h): the nodes built, the feeding node, how it
// is joined to the source processor and the source frame's size and format.
//
//   "vin"    sensor by the host name, Vin with IspParams, mirror/flip = UpsideDown  hardware
//   "seq"    JPEG folder paced at 1000 / Framerate ms -> NPU scaling              software
//   "copy"   no nodes: the primary IVPS stage of channel "chn" (0) is borrowed
//   "dummy"  no nodes at all
//   "usb"    infrared camera: KORVEL (URL sizes) -> CSC to NV12                software
//   "pip"    an IVPS node behind the primary stages of "chn0" (0) and "chn1" (1) each, composed
//            by PipNpu ("npu" true) or PipVo                                        software
//   other    the ffmpeg road (file, rtsp, ...)
//
// Runs on the start-up task only. Nothing built before a failure is undone (the build is fatal).
#pragma once

#include <functional>
#include <string_view>
#include <vector>

#include "visiond/ax/ax/config.h"
#include "visiond/ax/ax/error.h"
#include "visiond/ax/ax/url.h"
#include "visiond/flow/node/ivps.h"
#include "visiond/flow_ipc/file_sources.h"

namespace flow_ipc {

enum class SourceKind {
  kNodes,   // a source node feeds the pipeline's own source processor
  kCopy,    // the build goes on with another pipeline's primary IVPS stage
  kDummy,   // the pipeline has no nodes
  kFailed,  // the channel cannot run (`failure` says why): it has no nodes, the others run on
};

struct SelectedSource {
  SourceKind kind = SourceKind::kNodes;
  Source source;                 // kNodes: the nodes; kCopy: only width and height
  node::Ivps* copied = nullptr;  // kCopy: the borrowed primary stage
  ax::Error failure;             // kFailed: why
  node::Pip* pip = nullptr;      // "pip": the compositor (also source.node)
  std::vector<int> zoomFrom;     // "pip": the channels whose zooms the overlay shows, in order
};

// The primary IVPS stage of a pipeline built before this one: null when channel `chn` was not
// built (yet), or has no primary stage (a "dummy" channel).
using PrimaryStageOf = std::function<node::Ivps*(int chn)>;

// Runs the row of the URL's scheme. `config.Src` must already have parsed as `url`.
ax::Result<SelectedSource> SelectSource(const ax::Config& config, const ax::Url& url, const PrimaryStageOf& primaryOf);

// The "vin" row on its own: the sensor named by the URL's host (port dropped) with the options
// "busId", "clkIdx", "phySel", "width", "height" (all 0 by default).
ax::Result<Source> VinSource(const ax::Config& config, const ax::Url& url);

}  // namespace flow_ipc
