/*
 * Drives one hardware decoder group: compressed packets go in through SendFrame, and pictures from
 * GetFrame are handed back through ReleaseFrame. NewVdec creates the group, starts reception and
 * then stores its number in the node, so the caller receives a node ready for packets. The
 * remembered picture size is kept under mu_, and for "jpeg" it follows the size of the packets.
 */
#include "visiond/flow/node/vdec.h"

#include "visiond/ax/vdec/vdec.h"
#include "visiond/flow/id_set.h"
#include "visiond/flow/undo.h"

namespace node {

Vdec::Vdec(const std::string& type, int width, int height)
    : NodeBase("Vdec", type == "jpeg" ? ax::AX_ID_JDEC : ax::AX_ID_VDEC), typ_(type), width_(width), height_(height) {}

// Close runs here because a virtual call from the base destructor would no longer reach this
// class's Unlock.
Vdec::~Vdec() { Close(); }

void Vdec::Unlock() {
  // Still -1 when NewVdec gave up, so there is no group to stop or destroy.
  if (vdecChn_ < 0) return;
  vdec::StopRecvStream(vdecChn_);
  vdec::DestroyChn(vdecChn_);
}

ax::Result<std::unique_ptr<Vdec>> NewVdec(const std::string& type, int width, int height) {
  std::unique_ptr<Vdec> n(new Vdec(type, width, height));
  ax::Result<int> grp = VdecChnIds().Take([&](int id) -> ax::Error {
    UndoStack undo;
    if (ax::Error err = vdec::CreateChn(id, type, width, height)) return err;
    undo.Push([id] { vdec::DestroyChn(id); });
    if (ax::Error err = vdec::StartRecvStream(id)) return err;
    // Both steps went through, so the pending destroy is dropped and the group outlives the
    // lambda.
    undo.Dismiss();
    return {};
  });
  if (!grp.ok()) return grp.error();
  n->vdecChn_ = *grp;
  return n;
}

int Vdec::Width() const {
  std::lock_guard lock(mu_);
  return width_;
}

int Vdec::Height() const {
  std::lock_guard lock(mu_);
  return height_;
}

ax::Error Vdec::Config(const std::string& keyword, std::initializer_list<int> args) {
  if (keyword != "size") return {};
  if (args.size() != 2) return ax::Errorf("Vdec: size needs a width and a height, %zu values given", args.size());
  const int width = *args.begin(), height = *(args.begin() + 1);
  if (ax::Error err = vdec::SetSize(vdecChn_, width, height)) return err;
  std::lock_guard lock(mu_);
  width_ = width;
  height_ = height;
  return {};
}

ax::Error Vdec::SendFrame(const ax::NodeFrame& frame) {
  if (frame.Type != ax::NodeFrameBytes) {
    return ax::Errorf("Vdec: frame kind %d is not stream bytes", static_cast<int>(frame.Type));
  }
  if (Closed()) return ClosedError();
  // Compared with the remembered size, so a run of equal pictures causes no size change. Width()
  // and Height() drop mu_ before Config locks it, since a std::mutex is not recursive.
  if (typ_ == "jpeg" && (frame.Width != Width() || frame.Height != Height())) {
    if (ax::Error err = Config("size", {frame.Width, frame.Height})) return err;
  }
  return vdec::SendStream(vdecChn_, frame);
}

FrameResult Vdec::GetFrame(Node*) {
  if (Closed()) return ClosedError();
  ax::Result<AX_VIDEO_FRAME_INFO_T> got = vdec::GetFrame(vdecChn_);
  if (!got.ok()) return got.error();
  // The record itself travels with the frame: ReleaseFrame must give back exactly it.
  ax::NodeFrame f = ax::OwningFrame(ax::NodeFrameDecoded, *got);
  const AX_VIDEO_FRAME_INFO_T* info = static_cast<const AX_VIDEO_FRAME_INFO_T*>(f.Frame);
  f.Width = static_cast<int>(info->stVFrame.u32Width);
  f.Height = static_cast<int>(info->stVFrame.u32Height);
  f.Format = static_cast<ax::AX_IMG_FORMAT_E>(info->stVFrame.enImgFormat);
  f.Stride = static_cast<int>(info->stVFrame.u32PicStride[0]);
  f.PTS = info->stVFrame.u64PTS;
  return f;
}

ax::Error Vdec::ReleaseFrame(const ax::NodeFrame& frame) {
  // Frame is an untyped pointer, so its kind is checked before the cast and null before the
  // dereference.
  if (frame.Type != ax::NodeFrameDecoded || frame.Frame == nullptr) {
    return ax::Errorf("Vdec: frame kind %d is not a decoded picture", static_cast<int>(frame.Type));
  }
  return vdec::ReleaseFrame(vdecChn_, *static_cast<const AX_VIDEO_FRAME_INFO_T*>(frame.Frame));
}

}  // namespace node
