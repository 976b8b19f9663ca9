/*
 * Turns a channel's configured source into a chain of nodes. Settings are checked before the nodes
 * they concern are built, and each node sits in a local unique_ptr until the end, so an early
 * return destroys whatever already exists. On success the chain moves into the returned Source in
 * data order: the first node produces the data and the last one feeds the source processor. On the
 * raw ffmpeg road one node plays both parts.
 */
#include "visiond/flow_ipc/file_sources.h"

#include <chrono>

#include "visiond/ax/ax/query.h"
#include "visiond/flow/flow.h"
#include "visiond/flow/node/ffpipe.h"
#include "visiond/flow/node/jpgseq.h"
#include "visiond/flow/node/nal_spliter.h"
#include "visiond/flow/node/scale_npu.h"
#include "visiond/flow/node/vdec.h"

namespace flow_ipc {

std::chrono::nanoseconds SeqInterval(int framerate) {
  // The remainder is lost: 24 gives 41 ms, about 24.4 pictures a second. Zero would divide by
  // zero, so SeqSource refuses it before calling.
  return std::chrono::milliseconds(1000 / framerate);  // integer division truncates toward zero
}

ax::Result<Source> FFmpegSource(const ax::Config& config, const ax::Url& url) {
  const std::string input = node::FFmpegInput(url, config.Src);
  // "file:-clip.mp4" and "file://-clip.mp4" parse with an empty path: ffmpeg would be given
  // nothing to read, and the channel would fail only at its first frame.
  if (input.empty()) return ax::Errorf("source %s: has no file path", config.Src.c_str());
  Source s;
  s.width = config.Width;
  s.height = config.Height;
  s.format = ax::AX_FORMAT_YUV420_SEMIPLANAR;

  if (!ax::GetQueryParam(url, "hwdec", false).value) {
    ax::Result<std::vector<std::string>> args = node::FFmpegRawArgs(input, config.Width, config.Height);
    if (!args.ok()) return args.error();
    ax::Result<std::unique_ptr<node::FFPipe>> ff =
        node::NewFFPipe(config.Width, config.Height, ax::AX_FORMAT_YUV420_SEMIPLANAR);
    if (!ff.ok()) return ff.error();
    if (ax::Error err = (*ff)->Start(*args)) return err;
    // Moving the unique_ptr on the next line leaves the node at its address, so this plain pointer
    // stays valid while `nodes` owns it.
    s.node = ff->get();
    s.nodes.push_back(std::move(*ff));
    return s;
  }

  // An unsupported Type is refused here, before an FFPipe exists. Vdec is given the same Type
  // below.
  ax::Result<std::vector<std::string>> args = node::FFmpegCopyArgs(input, config.Type);
  if (!args.ok()) return args.error();
  ax::Result<std::unique_ptr<node::FFPipe>> ff = node::NewFFPipe();
  if (!ff.ok()) return ff.error();
  if (ax::Error err = (*ff)->Start(*args)) return err;
  ax::Result<std::unique_ptr<node::NalSpliter>> nal = node::NewNalSpliter();
  if (!nal.ok()) return nal.error();
  ax::Result<std::unique_ptr<node::Vdec>> dec = node::NewVdec(config.Type, config.Width, config.Height);
  if (!dec.ok()) return dec.error();
  // Software links cannot fail: joining them last leaves no pump on a node a failure destroyed.
  flow::Link(**ff, **nal, false);
  flow::Link(**nal, **dec, false);
  s.node = dec->get();
  s.hardware = true;
  s.nodes.push_back(std::move(*ff));
  s.nodes.push_back(std::move(*nal));
  s.nodes.push_back(std::move(*dec));
  return s;
}

ax::Result<Source> SeqSource(const ax::Config& config, const ax::Url& url) {
  if (config.Framerate <= 0) return ax::Errorf("seq source: Framerate %d gives no frame interval", config.Framerate);
  const std::string dir = ax::GetQueryParam(url, "dir", ".").value;
  const bool loop = ax::GetQueryParam(url, "loop", false).value;
  ax::Result<std::unique_ptr<node::Jpgseq>> seq = node::NewJpgseq(dir, SeqInterval(config.Framerate), loop);
  if (!seq.ok()) return seq.error();
  // The folder's pictures may differ in size; scaling them all is what lets the Source below state
  // one fixed Width x Height.
  auto scale = std::make_unique<node::ScaleNpu>(config.Width, config.Height, /*letterBox=*/false);
  flow::Link(**seq, *scale, false);
  Source s;
  s.node = scale.get();
  s.width = config.Width;
  s.height = config.Height;
  s.format = ax::AX_FORMAT_YUV420_SEMIPLANAR;
  s.nodes.push_back(std::move(*seq));
  s.nodes.push_back(std::move(scale));
  return s;
}

}  // namespace flow_ipc
