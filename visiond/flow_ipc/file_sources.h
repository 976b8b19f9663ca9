// The source rows of pipeline construction that read outside video: the ffmpeg road (any
// scheme but vin, usb, pip, seq, copy and dummy: "file", "rtsp", ...) and the JPEG folder
// ("seq"). Each builds its nodes and software links and hands back what the pipeline build
// needs: the node that feeds the source processor, how it is joined to it, and the source
// frame's size and format.
//
//   ffmpeg, hwdec=false  FFPipe (raw NV12 of Width x Height, list B)      software link
//   ffmpeg, hwdec=true   FFPipe (list A) -> NalSpliter -> Vdec (Type)    hardware link
//   seq                  Jpgseq (dir, loop, 1000 / Framerate ms) -> ScaleNpu (Width x Height)
//
// Runs on the start-up task. Every error fails the build (which is fatal); nodes are joined
// only once all of them are built, so a failure leaves no pump behind.
#pragma once

#include <chrono>
#include <memory>
#include <vector>

#include "visiond/ax/ax/config.h"
#include "visiond/ax/ax/error.h"
#include "visiond/ax/ax/types.h"
#include "visiond/ax/ax/url.h"
#include "visiond/flow/node_base.h"

namespace flow_ipc {

struct Source {
  std::vector<std::unique_ptr<node::Node>> nodes;  // every node built; the pipeline keeps them
  node::Node* node = nullptr;                      // the node that feeds the source processor
  bool hardware = false;                           // joined to the source processor in hardware
  int width = 0;                                   // the source frame: the pipeline's SrcWidth
  int height = 0;                                  // and SrcHeight
  ax::AX_IMG_FORMAT_E format = ax::AX_FORMAT_INVALID;
};

// The ffmpeg road for `config.Src` (parsed as `url`): query key "hwdec" (false).
ax::Result<Source> FFmpegSource(const ax::Config& config, const ax::Url& url);

// The "seq" road: query keys "dir" ("."), "loop" (false); the frame interval is the whole
// milliseconds of 1000 / Framerate, so a Framerate of 0 or less is refused.
ax::Result<Source> SeqSource(const ax::Config& config, const ax::Url& url);

// 1000 / framerate in whole milliseconds, truncated (30 gives 33 ms, 60 gives 16 ms); framerate
// above 0.
std::chrono::nanoseconds SeqInterval(int framerate);

}  // namespace flow_ipc
