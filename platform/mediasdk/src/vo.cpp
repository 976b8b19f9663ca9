// Entry points of the video output: devices, the layer table with its bindings to devices, and
// the ledger of composed pictures handed out.
#include <array>
#include <map>
#include <memory>
#include <mutex>

#include "ax_vo_api.h"
#include "core.h"
#include "memory.h"
#include "vo_layer.h"

using namespace mediasdk;
using mediasdk::vo::Layer;

namespace {

// Bounds that AX_VO_SetPubAttr puts on a device's resolution and refresh rate: sides of 1 to 8192
// pixels, rates of 1 to 240.
constexpr uint32_t kMaxSidePixels = 8192;
constexpr uint32_t kMaxRefreshRate = 240;

// attrSet goes true with the first accepted SetPubAttr and gates both Enable and GetPubAttr, so a
// zeroed attr is not reported as a real setting. While enabled is true the attributes are frozen.
struct Device {
  bool attrSet = false;
  bool enabled = false;
  AX_VO_PUB_ATTR_T attr{};
};

// mu guards the fields below it. boundTo has no initializer, so its contents mean nothing until
// AX_VO_Init fills it with -1; zero would not do, since 0 is a valid device. Code must therefore
// check up before it reads the table.
struct Output {
  std::mutex mu;
  bool up = false;
  std::array<Device, AX_VO_MAX_DEV_NUM> devices;
  std::array<std::shared_ptr<Layer>, AX_VO_MAX_LAYER_NUM> layers;
  std::array<VO_DEV, AX_VO_MAX_LAYER_NUM> boundTo;  // -1: not bound
};

// Keyed by layer and first block id. It has its own mutex because LedgerAdd is called with a
// layer's lock held: the order is layer lock, then ledger lock, and ledger code must not call back
// into a layer.
struct Ledger {
  std::mutex mu;
  std::multimap<std::pair<VO_LAYER, AX_BLK>, AX_VIDEO_FRAME_T> frames;
};

Output& TheOutput() {
  static Output* o = new Output;  // lives for the process
  return *o;
}
// Not destroyed at exit, so a thread that is still running then can go on using the ledger.
Ledger& TheLedger() {
  static Ledger* l = new Ledger;
  return *l;
}

AX_S32 Status(AX_ERR_CODE_E code) { return Err(AX_ID_VO, code); }
bool ValidDev(VO_DEV d) { return d >= 0 && d < AX_VO_MAX_DEV_NUM; }
bool ValidLayer(VO_LAYER l) { return l >= 0 && l < AX_VO_MAX_LAYER_NUM; }

// Copies the shared pointer under the lock, so the layer outlives the call even if TearDown
// empties the table meanwhile; whoever lets go last runs the destructor.
AX_S32 FindLayer(VO_LAYER layer, std::shared_ptr<Layer>* out) {
  Output& o = TheOutput();
  std::lock_guard lock(o.mu);
  if (!o.up) return Status(AX_ERR_NOT_INIT);
  if (!ValidLayer(layer)) return Status(AX_ERR_INVALID_ID);
  *out = o.layers[layer];
  return AX_SUCCESS;
}

// Runs body with o.mu already released. A GetFrame that waits for a picture therefore doesn't hold
// up device calls or calls on other layers.
template <class F>
AX_S32 OnLayer(VO_LAYER layer, F&& body) {
  return Guarded(AX_ID_VO, [&] {
    std::shared_ptr<Layer> l;
    if (AX_S32 s = FindLayer(layer, &l)) return s;
    return body(*l);
  });
}

// Unlike OnLayer, this keeps o.mu locked while body runs, so a check and the change that follows
// it are one step. The mutex is not recursive: body must not call FindLayer or OnDevice.
template <class F>
AX_S32 OnDevice(VO_DEV dev, F&& body) {
  Output& o = TheOutput();
  std::lock_guard lock(o.mu);
  if (!o.up) return Status(AX_ERR_NOT_INIT);
  if (!ValidDev(dev)) return Status(AX_ERR_INVALID_ID);
  return body(o, o.devices[dev]);
}

// Swaps the layers out under the lock and lets them go after it, because a layer's destructor
// joins its compositor thread and would otherwise block every entry point that needs o.mu. The
// ledger is left alone, so pictures already handed out can still be released after Deinit.
void TearDown() {
  std::array<std::shared_ptr<Layer>, AX_VO_MAX_LAYER_NUM> layers;
  {
    Output& o = TheOutput();
    std::lock_guard lock(o.mu);
    layers.swap(o.layers);
    o.devices = {};
    o.boundTo.fill(-1);
    o.up = false;
  }
  layers = {};  // each disables itself and stops taking pictures from bindings
}

// Layers go first, which returns the pictures still queued in them; the ledger then gives up those
// that callers never released. The frames are copied out so that Drop runs without the ledger's
// lock.
ResetHookRegistrar resetVo(50, [] {
  TearDown();
  std::vector<AX_VIDEO_FRAME_T> held;
  {
    Ledger& l = TheLedger();
    std::lock_guard lock(l.mu);
    for (auto& [key, frame] : l.frames) held.push_back(frame);
    l.frames.clear();
  }
  for (const auto& f : held) Memory::Get().Drop(f);
});
// Counts the enabled layers. The table is copied first because Enabled waits for the layer's own
// lock, which Enable holds while it creates a pool. Entries are null before Init and after
// TearDown.
HandleCounterRegistrar countVo([] {
  std::array<std::shared_ptr<Layer>, AX_VO_MAX_LAYER_NUM> layers;
  {
    Output& o = TheOutput();
    std::lock_guard lock(o.mu);
    layers = o.layers;
  }
  uint32_t n = 0;
  for (auto& l : layers) n += l && l->Enabled() ? 1 : 0;
  return n;
});

}  // namespace

namespace mediasdk::vo {

void LedgerAdd(VO_LAYER layer, const AX_VIDEO_FRAME_T& frame) {
  Ledger& l = TheLedger();
  std::lock_guard lock(l.mu);
  l.frames.emplace(std::make_pair(layer, frame.u32BlkId[0]), frame);
}

// Matches the sequence number as well as the block, since blocks are reused. If block 7 went out
// as picture 41, came back and went out again as 42, a second release of 41 finds the entry for
// 42, doesn't match and returns false. On success held gets the recorded frame, not the caller's
// copy.
bool LedgerTake(VO_LAYER layer, const AX_VIDEO_FRAME_T& frame, AX_VIDEO_FRAME_T* held) {
  Ledger& l = TheLedger();
  std::lock_guard lock(l.mu);
  auto [first, last] = l.frames.equal_range(std::make_pair(layer, frame.u32BlkId[0]));
  for (auto it = first; it != last; ++it) {
    if (it->second.u64SeqNum == frame.u64SeqNum) {
      *held = it->second;
      l.frames.erase(it);
      return true;
    }
  }
  return false;
}

}  // namespace mediasdk::vo

extern "C" {

// A nonzero code from Enter is returned before anything is checked or changed, here and in the
// other entry points. A repeated Init succeeds and keeps the existing layers with their settings;
// an Init after Deinit builds new ones, so attributes must be set again.
AX_S32 AX_VO_Init(AX_VOID) {
  if (AX_S32 injected = Enter(__func__)) return injected;
  return Guarded(AX_ID_VO, [] {
    Output& o = TheOutput();
    std::lock_guard lock(o.mu);
    if (o.up) return AX_SUCCESS;
    for (VO_LAYER l = 0; l < AX_VO_MAX_LAYER_NUM; ++l) o.layers[l] = std::make_shared<Layer>(l);
    o.boundTo.fill(-1);
    o.up = true;
    return AX_SUCCESS;
  });
}

AX_S32 AX_VO_Deinit(AX_VOID) {
  if (AX_S32 injected = Enter(__func__)) return injected;
  return Guarded(AX_ID_VO, [] {
    TearDown();
    return AX_SUCCESS;
  });
}

// The pointer and the ranges are checked before the device, so a bad resolution gives
// AX_ERR_ILLEGAL_PARAM even before Init. An enabled device has to be disabled before its
// attributes can change.
AX_S32 AX_VO_SetPubAttr(VO_DEV VoDev, const AX_VO_PUB_ATTR_T* pstPubAttr) {
  if (AX_S32 injected = Enter(__func__)) return injected;
  if (pstPubAttr == nullptr) return Status(AX_ERR_NULL_PTR);
  const AX_VO_RESO_T& r = pstPubAttr->stReso;
  if (pstPubAttr->enIntfType < AX_VO_INTF_DPI || pstPubAttr->enIntfType > AX_VO_INTF_HDMI || r.u32Width == 0 ||
      r.u32Height == 0 || r.u32Width > kMaxSidePixels || r.u32Height > kMaxSidePixels || r.u32RefreshRate == 0 ||
      r.u32RefreshRate > kMaxRefreshRate) {
    return Status(AX_ERR_ILLEGAL_PARAM);
  }
  return OnDevice(VoDev, [&](Output&, Device& d) {
    if (d.enabled) return Status(AX_ERR_NOT_PERM);
    d.attr = *pstPubAttr;
    d.attrSet = true;
    return AX_SUCCESS;
  });
}

AX_S32 AX_VO_GetPubAttr(VO_DEV VoDev, AX_VO_PUB_ATTR_T* pstPubAttr) {
  if (AX_S32 injected = Enter(__func__)) return injected;
  if (pstPubAttr == nullptr) return Status(AX_ERR_NULL_PTR);
  return OnDevice(VoDev, [&](Output&, Device& d) {
    if (!d.attrSet) return Status(AX_ERR_NOT_PERM);
    *pstPubAttr = d.attr;
    return AX_SUCCESS;
  });
}

AX_S32 AX_VO_Enable(VO_DEV VoDev) {
  if (AX_S32 injected = Enter(__func__)) return injected;
  return OnDevice(VoDev, [&](Output&, Device& d) {
    if (!d.attrSet) return Status(AX_ERR_NOT_PERM);
    d.enabled = true;
    return AX_SUCCESS;
  });
}

// Any binding blocks this, whether or not the bound layer is enabled, so unbind first. Disabling a
// device that is already off succeeds.
AX_S32 AX_VO_Disable(VO_DEV VoDev) {
  if (AX_S32 injected = Enter(__func__)) return injected;
  return OnDevice(VoDev, [&](Output& o, Device& d) {
    for (VO_DEV bound : o.boundTo) {
      if (bound == VoDev) return Status(AX_ERR_BUSY);  // a layer still shows on it
    }
    d.enabled = false;
    return AX_SUCCESS;
  });
}

AX_S32 AX_VO_SetVideoLayerAttr(VO_LAYER VoLayer, const AX_VO_VIDEO_LAYER_ATTR_T* pstLayerAttr) {
  if (AX_S32 injected = Enter(__func__)) return injected;
  if (pstLayerAttr == nullptr) return Status(AX_ERR_NULL_PTR);
  return OnLayer(VoLayer, [&](Layer& l) { return l.SetAttr(*pstLayerAttr); });
}

AX_S32 AX_VO_GetVideoLayerAttr(VO_LAYER VoLayer, AX_VO_VIDEO_LAYER_ATTR_T* pstLayerAttr) {
  if (AX_S32 injected = Enter(__func__)) return injected;
  if (pstLayerAttr == nullptr) return Status(AX_ERR_NULL_PTR);
  return OnLayer(VoLayer, [&](Layer& l) { return l.GetAttr(pstLayerAttr); });
}

AX_S32 AX_VO_EnableVideoLayer(VO_LAYER VoLayer) {
  if (AX_S32 injected = Enter(__func__)) return injected;
  return OnLayer(VoLayer, [&](Layer& l) { return l.Enable(); });
}

AX_S32 AX_VO_DisableVideoLayer(VO_LAYER VoLayer) {
  if (AX_S32 injected = Enter(__func__)) return injected;
  return OnLayer(VoLayer, [&](Layer& l) { return l.Disable(); });
}

// The binding is kept in boundTo and not passed to the layer, which composes with or without one.
// With layer 0 on device 0, binding it there again succeeds, while binding it to device 1 gives
// AX_ERR_EXIST until it is unbound. The device need not be enabled.
AX_S32 AX_VO_BindVideoLayer(VO_LAYER VoLayer, VO_DEV VoDev) {
  if (AX_S32 injected = Enter(__func__)) return injected;
  if (!ValidLayer(VoLayer)) return Status(AX_ERR_INVALID_ID);
  return OnDevice(VoDev, [&](Output& o, Device&) {
    if (o.boundTo[VoLayer] == VoDev) return AX_SUCCESS;
    if (o.boundTo[VoLayer] >= 0) return Status(AX_ERR_EXIST);
    o.boundTo[VoLayer] = VoDev;
    return AX_SUCCESS;
  });
}

AX_S32 AX_VO_UnBindVideoLayer(VO_LAYER VoLayer, VO_DEV VoDev) {
  if (AX_S32 injected = Enter(__func__)) return injected;
  if (!ValidLayer(VoLayer)) return Status(AX_ERR_INVALID_ID);
  return OnDevice(VoDev, [&](Output& o, Device&) {
    // An unbound layer holds -1, which can't equal VoDev because OnDevice has already refused
    // negative ids.
    if (o.boundTo[VoLayer] != VoDev) return Status(AX_ERR_UNEXIST);
    o.boundTo[VoLayer] = -1;
    return AX_SUCCESS;
  });
}

AX_S32 AX_VO_SetChnAttr(VO_LAYER VoLayer, VO_CHN VoChn, const AX_VO_CHN_ATTR_T* pstChnAttr) {
  if (AX_S32 injected = Enter(__func__)) return injected;
  if (pstChnAttr == nullptr) return Status(AX_ERR_NULL_PTR);
  return OnLayer(VoLayer, [&](Layer& l) { return l.SetChnAttr(VoChn, *pstChnAttr); });
}

AX_S32 AX_VO_GetChnAttr(VO_LAYER VoLayer, VO_CHN VoChn, AX_VO_CHN_ATTR_T* pstChnAttr) {
  if (AX_S32 injected = Enter(__func__)) return injected;
  if (pstChnAttr == nullptr) return Status(AX_ERR_NULL_PTR);
  return OnLayer(VoLayer, [&](Layer& l) { return l.GetChnAttr(VoChn, pstChnAttr); });
}

AX_S32 AX_VO_EnableChn(VO_LAYER VoLayer, VO_CHN VoChn) {
  if (AX_S32 injected = Enter(__func__)) return injected;
  return OnLayer(VoLayer, [&](Layer& l) { return l.EnableChn(VoChn); });
}

AX_S32 AX_VO_DisableChn(VO_LAYER VoLayer, VO_CHN VoChn) {
  if (AX_S32 injected = Enter(__func__)) return injected;
  return OnLayer(VoLayer, [&](Layer& l) { return l.DisableChn(VoChn); });
}

// The timeout is ignored because Send doesn't wait for room: a full queue gives up its oldest
// picture instead.
AX_S32 AX_VO_SendFrame(VO_LAYER VoLayer, VO_CHN VoChn, const AX_VIDEO_FRAME_T* pstVFrame, AX_S32 /*s32MilliSec*/) {
  if (AX_S32 injected = Enter(__func__)) return injected;
  if (pstVFrame == nullptr) return Status(AX_ERR_NULL_PTR);
  return OnLayer(VoLayer, [&](Layer& l) { return l.Send(VoChn, *pstVFrame); });
}

AX_S32 AX_VO_GetLayerFrame(VO_LAYER VoLayer, AX_VIDEO_FRAME_T* pstVFrame, AX_S32 s32MilliSec) {
  if (AX_S32 injected = Enter(__func__)) return injected;
  if (pstVFrame == nullptr) return Status(AX_ERR_NULL_PTR);
  return OnLayer(VoLayer, [&](Layer& l) { return l.GetFrame(pstVFrame, s32MilliSec); });
}

// Needs no Init, since it works on the ledger alone. The entry is removed before the block is
// dropped, so releasing the same picture twice gives AX_ERR_ILLEGAL_PARAM the second time rather
// than dropping a reference twice.
AX_S32 AX_VO_ReleaseLayerFrame(VO_LAYER VoLayer, const AX_VIDEO_FRAME_T* pstVFrame) {
  if (AX_S32 injected = Enter(__func__)) return injected;
  if (pstVFrame == nullptr) return Status(AX_ERR_NULL_PTR);
  if (!ValidLayer(VoLayer)) return Status(AX_ERR_INVALID_ID);
  return Guarded(AX_ID_VO, [&] {
    AX_VIDEO_FRAME_T held;
    if (!vo::LedgerTake(VoLayer, *pstVFrame, &held)) return Status(AX_ERR_ILLEGAL_PARAM);
    // Drops the recorded frame, so fields the caller changed in its own copy can't misdirect the
    // release.
    Memory::Get().Drop(held);
    return AX_SUCCESS;
  });
}

}  // extern "C"
