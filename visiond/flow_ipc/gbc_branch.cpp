/*
 * Adds one more consumer to the tracker's output; if the link fails, the node is destroyed on
 * return while the copy stays in the manager.
 */
#include "visiond/flow_ipc/gbc_branch.h"

#include "visiond/flow/flow.h"

namespace flow_ipc {
namespace {

constexpr size_t kGbcCopyCapacity = 1;

}  // namespace

ax::Result<std::unique_ptr<node::Gbc>> BuildGbcBranch(node::CopyManager& trackerCopies, int width, int height) {
  node::Copy& copy = trackerCopies.Copy(kGbcCopyCapacity);
  std::unique_ptr<node::Gbc> gbc = node::NewGbc(width, height);
  if (ax::Error err = flow::Link(copy, *gbc, false)) return err;
  return gbc;
}

}  // namespace flow_ipc
