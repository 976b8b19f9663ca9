/*
 * Builds the overlay nodes that draw on a primary IVPS group and passes their ownership to the
 * caller. Any failing step returns its error, and nodes already made go with their unique_ptrs.
 */
#include "visiond/flow_ipc/info_overlay.h"

#include "visiond/flow/flow.h"

namespace flow_ipc {
namespace {

constexpr int kBoxOverlayFilter = 2;

}  // namespace

ax::Result<InfoOverlayBuilt> BuildInfoOverlay(node::Ivps& primary, int filter, int width, int height,
                                              const ax::SdCard& sdcard, ax::SharedUavInfo& uavInfo) {
  InfoOverlayBuilt built;
  std::unique_ptr<node::Info> info = node::NewInfo(sdcard, uavInfo);
  ax::Result<std::unique_ptr<node::Osd>> osd = node::NewOsd(primary.GetGrpId(), filter, width, height);
  if (!osd.ok()) return osd.error();
  flow::Link(*info, **osd, /*hardware=*/false);
  // Taken before the move below empties `info`; moving a unique_ptr leaves the node at its
  // address, so this pointer holds while built.nodes keeps it.
  built.info = info.get();
  built.nodes.push_back(std::move(info));
  built.nodes.push_back(std::move(*osd));
  return built;
}

ax::Result<std::unique_ptr<node::Osd>> BuildBoxOverlay(node::Ivps& primary) {
  const int w = primary.SrcWidth(), h = primary.SrcHeight();
  if (ax::Error err = primary.ConfigFilter(kBoxOverlayFilter, "enable", {w, h})) return err;
  return node::NewOsd(primary.GetGrpId(), kBoxOverlayFilter, w, h);
}

}  // namespace flow_ipc
