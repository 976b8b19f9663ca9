/*
 * Hands out a layer's composed picture as a node frame and takes it back later. The release
 * recovers the video frame from the node frame first, so a frame of another kind never reaches the
 * layer.
 */
#include "visiond/flow/vo_layer.h"

#include "visiond/ax/sys/views.h"
#include "visiond/ax/vo/vo.h"

namespace node {

FrameResult LayerPicture(int layer) {
  const AX_VIDEO_FRAME_T f = vo::GetLayerFrame(layer);
  ax::NodeFrame out = sys::VideoNodeFrame(f);
  // These fields are filled from the video frame after VideoNodeFrame has wrapped it.
  out.Width = static_cast<int>(f.u32Width);
  out.Height = static_cast<int>(f.u32Height);
  out.Size = static_cast<int>(f.u32FrameSize);
  out.Format = static_cast<ax::AX_IMG_FORMAT_E>(f.enImgFormat);
  return out;
}

ax::Error ReleaseLayerPicture(const std::string& label, int layer, const ax::NodeFrame& frame) {
  const AX_VIDEO_FRAME_T* f = sys::VideoFrameOf(frame);
  if (f == nullptr) return ax::Errorf("[%s] release: frame kind %d is not a video frame", label.c_str(), frame.Type);
  return vo::ReleaseLayerFrame(layer, *f);
}

}  // namespace node
