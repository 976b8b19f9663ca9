/*
 * Passes converted frames from HandOn to GetFrame over one channel, whose closing in the
 * destructor makes both answer "closed".
 */
#include "visiond/flow/node/hand_over_output.h"

#include "visiond/ax/pool/pool.h"

namespace node {

HandOverOutput::~HandOverOutput() { frameCh_.Close(); }

FrameResult HandOverOutput::GetFrame(Node*) {
  std::optional<ax::NodeFrame> f = frameCh_.Recv();
  if (!f) return ax::Errorf("[%s] closed", Label().c_str());
  return std::move(*f);
}

ax::Error HandOverOutput::ReleaseFrame(const ax::NodeFrame& frame) { return pool::ReleaseBlock(frame.Blk); }

ax::Error HandOverOutput::HandOn(ax::NodeFrame frame) {
  // Copied out first: once frame is moved into Send, its own Blk can't be relied on for the
  // release.
  const ax::Blk blk = frame.Blk;
  if (frameCh_.Send(std::move(frame))) return {};
  pool::ReleaseBlock(blk);  // the node is going away: nobody will take it
  return ax::Errorf("[%s] closed", Label().c_str());
}

}  // namespace node
