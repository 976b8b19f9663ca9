/*
 * Wraps the AX_VO display calls: an HDMI device, a video layer bound to it, and channels placed as
 * rectangles on the layer. Attributes are built in zeroed local records, and failures come back as
 * "VO" errors. SendFrame puts pictures into a channel, while GetLayerFrame takes pictures out of a
 * layer, to be handed back with ReleaseLayerFrame. Both wait without a time limit.
 */
#include "visiond/ax/vo/vo.h"

#include <chrono>
#include <thread>

#include "visiond/ax/sys/views.h"

namespace vo {
namespace {

constexpr AX_S32 kWaitForever = -1;
constexpr AX_U32 kLayerFps = 30;
// Pause between tries in GetLayerFrame, so a call that fails at once does not keep a core busy.
constexpr auto kRetry = std::chrono::milliseconds(1);

ax::Error Sdk(AX_S32 status) { return status == AX_SUCCESS ? ax::Error() : ax::Error::Sdk("VO", status); }

}  // namespace

ax::Error Init() { return Sdk(AX_VO_Init()); }

ax::Error SetPubAttr(int dev, int width, int height, int fps) {
  AX_VO_PUB_ATTR_T attr{};
  attr.enIntfType = AX_VO_INTF_HDMI;
  // The sync is fixed; the caller's size and rate go into stReso alone.
  attr.enIntfSync = AX_VO_OUTPUT_1080P60;
  attr.stReso = {static_cast<AX_U32>(width), static_cast<AX_U32>(height), static_cast<AX_U32>(fps)};
  return Sdk(AX_VO_SetPubAttr(dev, &attr));
}

ax::Error Enable(int dev) { return Sdk(AX_VO_Enable(dev)); }
ax::Error Disable(int dev) { return Sdk(AX_VO_Disable(dev)); }

AX_VO_VIDEO_LAYER_ATTR_T LayerAttrOf(int width, int height, int chnCount) {
  const AX_U32 w = static_cast<AX_U32>(width), h = static_cast<AX_U32>(height);
  AX_VO_VIDEO_LAYER_ATTR_T attr{};
  attr.stDispRect = {0, 0, w, h};
  attr.stImageSize = {w, h};
  attr.enPixFmt = AX_FORMAT_YUV420_SEMIPLANAR;
  attr.enLayerSync = AX_VO_LAYER_SYNC_PRIMARY;
  attr.u32PrimaryChnId = 0;
  attr.u32FrameRate = kLayerFps;
  attr.u32FifoDepth = 1;
  attr.u32ChnNr = static_cast<AX_U32>(chnCount);
  attr.u32BkClr = 0;
  attr.enLayerBuf = AX_VO_LAYER_OUT_BUF_OWN;
  attr.u32InplaceChnId = 0;
  attr.u32PoolId = AX_INVALID_POOLID;
  attr.enDispatchMode = 1;
  // Sets all 64 bits, so the bitmap needs no change when chnCount does.
  attr.u64KeepChnPrevFrameBitmap = ~AX_U64{0};
  return attr;
}

ax::Error SetVideoLayerAttr(int layer, int width, int height, int chnCount) {
  const AX_VO_VIDEO_LAYER_ATTR_T attr = LayerAttrOf(width, height, chnCount);
  return Sdk(AX_VO_SetVideoLayerAttr(layer, &attr));
}

ax::Error EnableVideoLayer(int layer) { return Sdk(AX_VO_EnableVideoLayer(layer)); }
ax::Error DisableVideoLayer(int layer) { return Sdk(AX_VO_DisableVideoLayer(layer)); }
ax::Error BindVideoLayer(int layer, int dev) { return Sdk(AX_VO_BindVideoLayer(layer, dev)); }
ax::Error UnBindVideoLayer(int layer, int dev) { return Sdk(AX_VO_UnBindVideoLayer(layer, dev)); }

ax::Error SetChnAttr(int layer, int chn, int x, int y, int width, int height) {
  AX_VO_CHN_ATTR_T attr{};
  attr.stRect = {static_cast<AX_U32>(x), static_cast<AX_U32>(y), static_cast<AX_U32>(width),
                 static_cast<AX_U32>(height)};
  attr.u32FifoDepth = 1;
  return Sdk(AX_VO_SetChnAttr(layer, chn, &attr));
}

ax::Error EnableChn(int layer, int chn) { return Sdk(AX_VO_EnableChn(layer, chn)); }
ax::Error DisableChn(int layer, int chn) { return Sdk(AX_VO_DisableChn(layer, chn)); }

ax::Error SendFrame(int layer, int chn, const ax::NodeFrame& frame) {
  AX_VIDEO_FRAME_T f{};
  // Turns the node frame into the SDK's record; a kind that cannot be turned into one is refused
  // before the SDK is called, with its number in the text.
  if (!sys::VideoFrameOrView(frame, &f)) {
    return ax::Errorf("vo SendFrame: frame kind %d not accepted", static_cast<int>(frame.Type));
  }
  return Sdk(AX_VO_SendFrame(layer, chn, &f, kWaitForever));
}

// Has no error result: it returns only with a frame, so a layer that keeps failing holds the
// caller here. Call it from a thread that may block.
AX_VIDEO_FRAME_T GetLayerFrame(int layer) {
  for (;;) {
    // A fresh zeroed record for each try, so nothing from a failed one is carried over.
    AX_VIDEO_FRAME_T f{};
    if (AX_VO_GetLayerFrame(layer, &f, kWaitForever) == AX_SUCCESS) return f;
    std::this_thread::sleep_for(kRetry);
  }
}

ax::Error ReleaseLayerFrame(int layer, const AX_VIDEO_FRAME_T& frame) {
  return Sdk(AX_VO_ReleaseLayerFrame(layer, &frame));
}

}  // namespace vo
