#include "visiond/flow/node/core.h"

#include "visiond/ax/pool/pool.h"
#include "visiond/flow/node/byte_pool.h"

namespace node {

ax::Error GiveBack(const ax::NodeFrame& frame) {
  if (frame.Type == ax::NodeFrameVideo) return pool::ReleaseBlock(frame.Blk);
  return ReleasePooledBytes(frame);  // nothing to do for other kinds
}

ax::Error ClosedError(const std::string& label) { return ax::Errorf("[%s] closed", label.c_str()); }

}  // namespace node
