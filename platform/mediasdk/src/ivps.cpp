// Entry points of IVPS: the group table, overlay regions and the ledger of handed-out frames.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>

#include "ax_ivps_api.h"
#include "core.h"
#include "handle_table.h"
#include "ivps_group.h"
#include "memory.h"
#include "overlay.h"

using namespace mediasdk;
using mediasdk::ivps::Group;

// The engine and display blocks keep the device's byte positions (no pointers in them).
static_assert(sizeof(AX_IVPS_TDP_CFG_T) == AX_IVPS_ENGINE_CFG_BYTES);
static_assert(sizeof(AX_IVPS_GDC_CFG_T) == AX_IVPS_ENGINE_CFG_BYTES);
static_assert(offsetof(AX_IVPS_TDP_CFG_T, tCropRect) == 4 && offsetof(AX_IVPS_TDP_CFG_T, bMirror) == 12);
static_assert(offsetof(AX_IVPS_TDP_CFG_T, eRotation) == 20 && offsetof(AX_IVPS_TDP_CFG_T, tAspectRatio) == 24);
static_assert(offsetof(AX_IVPS_TDP_CFG_T, tAspectRatio.eAligns) == 32 && offsetof(AX_IVPS_TDP_CFG_T, bDither) == 48);
static_assert(offsetof(AX_IVPS_TDP_CFG_T, bInplace) == 56);
static_assert(offsetof(AX_IVPS_GDC_CFG_T, tCropRect) == 8 && offsetof(AX_IVPS_GDC_CFG_T, eRotation) == 16);
static_assert(offsetof(AX_IVPS_GDC_CFG_T, nCfgValid) == 32 && offsetof(AX_IVPS_GDC_CFG_T, eGdcType) == 36);
static_assert(offsetof(AX_IVPS_GDC_CFG_T, nDewarpParam) == 44 &&
              offsetof(AX_IVPS_GDC_CFG_T, nPerspectiveMatrix) == 176);
static_assert(sizeof(AX_IVPS_RGN_RECT_T) == 64 && offsetof(AX_IVPS_RGN_RECT_T, nLineWidth) == 44);
static_assert(offsetof(AX_IVPS_RGN_RECT_T, nColor) == 48 && offsetof(AX_IVPS_RGN_RECT_T, nAlpha) == 52);
static_assert(offsetof(AX_IVPS_RGN_RECT_T, bSolid) == 56 && offsetof(AX_IVPS_RGN_RECT_T, bCornerRect) == 60);
static_assert(sizeof(AX_IVPS_RGN_DISP_U) == 64);

namespace {

// One row of filters more than there are output channels.
constexpr int kFilterRows = AX_IVPS_MAX_OUTCHN_NUM + 1;

using Groups = HandleTable<Group, AX_IVPS_MAX_GRP_NUM>;

// A region holds one layer per z-index: an update replaces the layer of its own z-index only, so
// lists from several producers on one region (the detector's, a tracker's) are drawn together.
struct RegionRec {
  // Layers are shared and const: a reader may go on using one after an update or destroy has taken
  // it out of this map.
  std::map<int, std::shared_ptr<const Overlay>> layers;  // by z-index; none until the first update
  std::vector<std::pair<IVPS_GRP, IVPS_FILTER>> attached;
};

struct Regions {
  std::mutex mu;
  std::map<IVPS_RGN_HANDLE, RegionRec> table;
};

// Frames handed out and not yet released. It is a multimap because one channel may have the same
// block out more than once; each entry then answers one release.
struct Ledger {
  std::mutex mu;
  std::multimap<std::tuple<IVPS_GRP, IVPS_CHN, AX_BLK>, AX_VIDEO_FRAME_T> frames;
};

Groups& TheGroups() {
  static Groups* g = new Groups(AX_ID_IVPS, AX_ERR_INVALID_GRPID);  // lives for the process
  return *g;
}
Regions& TheRegions() {
  static Regions* r = new Regions;
  return *r;
}
Ledger& TheLedger() {
  static Ledger* l = new Ledger;
  return *l;
}

AX_S32 Status(AX_ERR_CODE_E code) { return Err(AX_ID_IVPS, code); }

// The id packs the row in the bits above the low four and the position within the row in the low
// four: 0x21 is row 2, filter 1.
bool ValidFilterId(IVPS_FILTER f) { return (f >> 4) < kFilterRows && (f & 0xF) < AX_IVPS_MAX_FILTER_NUM_PER_OUTCHN; }

// Ends every group, region and handed-out frame.
void TearDown() {
  TheGroups().TearDown();
  {
    Regions& r = TheRegions();
    std::lock_guard lock(r.mu);
    r.table.clear();
  }
  std::vector<AX_VIDEO_FRAME_T> handedOut;
  {
    Ledger& l = TheLedger();
    std::lock_guard lock(l.mu);
    for (auto& [key, frame] : l.frames) handedOut.push_back(frame);
    l.frames.clear();
  }
  // Dropped from a copy of the list, once the ledger lock has been let go, so no call into Memory
  // runs under it.
  for (const auto& f : handedOut) Memory::Get().Drop(f);
}

ResetHookRegistrar resetIvps(50, TearDown);
// Groups and regions count as open handles; frames in the ledger do not.
HandleCounterRegistrar countIvps([] {
  const uint32_t n = TheGroups().Count();
  Regions& r = TheRegions();
  std::lock_guard lock(r.mu);
  return n + static_cast<uint32_t>(r.table.size());
});

}  // namespace

namespace mediasdk::ivps {

// Collects the layers of all regions attached to this filter. The returned pointers share
// ownership, so the caller can draw without the region lock while updates go on.
std::vector<std::shared_ptr<const Overlay>> OverlaysOf(IVPS_GRP grp, IVPS_FILTER filter) {
  std::vector<std::shared_ptr<const Overlay>> out;
  Regions& r = TheRegions();
  std::lock_guard lock(r.mu);
  for (auto& [handle, rec] : r.table) {
    for (auto& at : rec.attached) {
      if (at.first != grp || at.second != filter) continue;
      for (auto& [z, layer] : rec.layers) out.push_back(layer);
    }
  }
  // Orders across regions, since each region's own layers already come sorted. Being stable, it
  // leaves equal z-indexes in handle order: region 0 with layer 5 and region 1 with layers 2 and 5
  // give 2, then region 0's 5, then region 1's 5.
  std::stable_sort(out.begin(), out.end(), [](auto& a, auto& b) { return a->zindex < b->zindex; });
  return out;
}

// Keyed by group, channel and the frame's first block id. The whole frame is stored, so that the
// later release works from this copy.
void LedgerAdd(IVPS_GRP grp, IVPS_CHN chn, const AX_VIDEO_FRAME_T& frame) {
  Ledger& l = TheLedger();
  std::lock_guard lock(l.mu);
  l.frames.emplace(std::make_tuple(grp, chn, frame.u32BlkId[0]), frame);
}

// Finds and removes the entry under one lock, so two racing releases of a frame handed out once
// cannot both succeed. When nothing matches it returns false and leaves `held` untouched.
bool LedgerTake(IVPS_GRP grp, IVPS_CHN chn, const AX_VIDEO_FRAME_T& frame, AX_VIDEO_FRAME_T* held) {
  Ledger& l = TheLedger();
  std::lock_guard lock(l.mu);
  auto it = l.frames.find(std::make_tuple(grp, chn, frame.u32BlkId[0]));
  if (it == l.frames.end()) return false;
  *held = it->second;
  l.frames.erase(it);
  return true;
}

}  // namespace mediasdk::ivps

extern "C" {

AX_S32 AX_IVPS_Init(AX_VOID) {
  if (AX_S32 injected = Enter(__func__)) return injected;
  // The group table's open state also stands for the whole module: region creation and CmmCopy
  // test it with Up().
  TheGroups().Open();
  return AX_SUCCESS;
}

AX_S32 AX_IVPS_Deinit(AX_VOID) {
  if (AX_S32 injected = Enter(__func__)) return injected;
  return Guarded(AX_ID_IVPS, [] {
    TearDown();
    return AX_SUCCESS;
  });
}

AX_S32 AX_IVPS_CreateGrp(IVPS_GRP IvpsGrp, const AX_IVPS_GRP_ATTR_T* ptGrpAttr) {
  if (AX_S32 injected = Enter(__func__)) return injected;
  if (ptGrpAttr == nullptr) return Status(AX_ERR_NULL_PTR);
  // The group is built by the factory passed to the table, and anything thrown on the way stays
  // inside Guarded.
  return Guarded(AX_ID_IVPS, [&] {
    return TheGroups().Create(IvpsGrp, [&] { return std::make_shared<Group>(IvpsGrp, *ptGrpAttr); });
  });
}

AX_S32 AX_IVPS_DestoryGrp(IVPS_GRP IvpsGrp) {
  if (AX_S32 injected = Enter(__func__)) return injected;
  return TheGroups().Destroy(IvpsGrp);
}

AX_S32 AX_IVPS_SetPipelineAttr(IVPS_GRP IvpsGrp, const AX_IVPS_PIPELINE_ATTR_T* ptPipelineAttr) {
  if (AX_S32 injected = Enter(__func__)) return injected;
  if (ptPipelineAttr == nullptr) return Status(AX_ERR_NULL_PTR);
  // The null check has to come first, because the lambda dereferences the pointer. The other group
  // calls follow the same pattern: check the arguments, then let the table find the group and run
  // the method on it.
  return TheGroups().On(IvpsGrp, [&](Group& g) { return g.SetAttr(*ptPipelineAttr); });
}

AX_S32 AX_IVPS_GetPipelineAttr(IVPS_GRP IvpsGrp, AX_IVPS_PIPELINE_ATTR_T* ptPipelineAttr) {
  if (AX_S32 injected = Enter(__func__)) return injected;
  if (ptPipelineAttr == nullptr) return Status(AX_ERR_NULL_PTR);
  return TheGroups().On(IvpsGrp, [&](Group& g) { return g.GetAttr(ptPipelineAttr); });
}

AX_S32 AX_IVPS_StartGrp(IVPS_GRP IvpsGrp) {
  if (AX_S32 injected = Enter(__func__)) return injected;
  return TheGroups().On(IvpsGrp, [&](Group& g) { return g.Start(); });
}

AX_S32 AX_IVPS_StopGrp(IVPS_GRP IvpsGrp) {
  if (AX_S32 injected = Enter(__func__)) return injected;
  return TheGroups().On(IvpsGrp, [&](Group& g) { return g.Stop(); });
}

AX_S32 AX_IVPS_EnableChn(IVPS_GRP IvpsGrp, IVPS_CHN IvpsChn) {
  if (AX_S32 injected = Enter(__func__)) return injected;
  return TheGroups().On(IvpsGrp, [&](Group& g) { return g.EnableChn(IvpsChn); });
}

AX_S32 AX_IVPS_DisableChn(IVPS_GRP IvpsGrp, IVPS_CHN IvpsChn) {
  if (AX_S32 injected = Enter(__func__)) return injected;
  return TheGroups().On(IvpsGrp, [&](Group& g) { return g.DisableChn(IvpsChn); });
}

AX_S32 AX_IVPS_SendFrame(IVPS_GRP IvpsGrp, const AX_VIDEO_FRAME_T* ptFrame, AX_S32 nMilliSec) {
  if (AX_S32 injected = Enter(__func__)) return injected;
  if (ptFrame == nullptr) return Status(AX_ERR_NULL_PTR);
  return TheGroups().On(IvpsGrp, [&](Group& g) { return g.Send(*ptFrame, nMilliSec); });
}

AX_S32 AX_IVPS_GetChnFrame(IVPS_GRP IvpsGrp, IVPS_CHN IvpsChn, AX_VIDEO_FRAME_T* ptFrame, AX_S32 nMilliSec) {
  if (AX_S32 injected = Enter(__func__)) return injected;
  if (ptFrame == nullptr) return Status(AX_ERR_NULL_PTR);
  // For the program to be able to return the frame, it must have been entered with LedgerAdd under
  // this same group and channel.
  return TheGroups().On(IvpsGrp, [&](Group& g) { return g.GetChnFrame(IvpsChn, ptFrame, nMilliSec); });
}

AX_S32 AX_IVPS_ReleaseChnFrame(IVPS_GRP IvpsGrp, IVPS_CHN IvpsChn, const AX_VIDEO_FRAME_T* ptFrame) {
  if (AX_S32 injected = Enter(__func__)) return injected;
  if (ptFrame == nullptr) return Status(AX_ERR_NULL_PTR);
  // Only the range of the ids is checked, not that the group still exists; the ledger alone
  // decides whether the frame can be returned.
  if (!Groups::ValidId(IvpsGrp)) return Status(AX_ERR_INVALID_GRPID);
  if (IvpsChn < 0 || IvpsChn >= AX_IVPS_MAX_OUTCHN_NUM) return Status(AX_ERR_INVALID_CHNID);
  return Guarded(AX_ID_IVPS, [&] {
    AX_VIDEO_FRAME_T held;
    // Only a frame this channel handed out, once: anything else would free someone else's block.
    if (!ivps::LedgerTake(IvpsGrp, IvpsChn, *ptFrame, &held)) return Status(AX_ERR_ILLEGAL_PARAM);
    // Drops the recorded frame rather than the caller's struct, of which only the first block id
    // was used, so changes to its other fields have no effect.
    Memory::Get().Drop(held);
    return AX_SUCCESS;
  });
}

AX_S32 AX_IVPS_CmmCopy(AX_U64 nSrcPhyAddr, AX_U64 nDstPhyAddr, AX_U64 nMemSize) {
  if (AX_S32 injected = Enter(__func__)) return injected;
  if (!TheGroups().Up()) return Status(AX_ERR_NOT_INIT);
  return Guarded(AX_ID_IVPS, [&] {
    if (nMemSize == 0) return Status(AX_ERR_ILLEGAL_PARAM);
    const auto src = Memory::Get().ByPhys(nSrcPhyAddr);
    const auto dst = Memory::Get().ByPhys(nDstPhyAddr);
    // Both addresses must resolve to known memory with at least nMemSize bytes available, checked
    // before a single byte moves.
    if (!src || !dst || src->avail < nMemSize || dst->avail < nMemSize) return Status(AX_ERR_BAD_ADDR);
    // The two ranges may overlap within one block, which memcpy does not allow.
    std::memmove(dst->data, src->data, nMemSize);
    return AX_SUCCESS;
  });
}

// Returns the lowest free handle, so destroyed ones are used again: with 0 and 2 taken, the next
// is 1. The return type has no room for a status, so an injected error, a closed module, a full
// table and an exception all give the invalid handle.
IVPS_RGN_HANDLE AX_IVPS_RGN_Create(AX_VOID) {
  if (Enter(__func__) != 0) return AX_IVPS_INVALID_REGION_HANDLE;
  if (!TheGroups().Up()) return AX_IVPS_INVALID_REGION_HANDLE;
  try {
    Regions& r = TheRegions();
    std::lock_guard lock(r.mu);
    for (IVPS_RGN_HANDLE h = 0; h < AX_IVPS_MAX_RGN_HANDLE_NUM; ++h) {
      if (r.table.count(h) == 0) {
        r.table[h] = RegionRec{};
        return h;
      }
    }
  } catch (...) {
  }
  return AX_IVPS_INVALID_REGION_HANDLE;
}

AX_S32 AX_IVPS_RGN_Destroy(IVPS_RGN_HANDLE hRegion) {
  if (AX_S32 injected = Enter(__func__)) return injected;
  Regions& r = TheRegions();
  std::lock_guard lock(r.mu);
  // Erasing the record removes its layers and its attachments together, so no detach is needed
  // first.
  return r.table.erase(hRegion) > 0 ? AX_SUCCESS : Status(AX_ERR_UNEXIST);
}

AX_S32 AX_IVPS_RGN_AttachToFilter(IVPS_RGN_HANDLE hRegion, IVPS_GRP IvpsGrp, IVPS_FILTER nFilter) {
  if (AX_S32 injected = Enter(__func__)) return injected;
  if (!ValidFilterId(nFilter)) return Status(AX_ERR_ILLEGAL_PARAM);
  return Guarded(AX_ID_IVPS, [&] {
    std::shared_ptr<Group> group;
    // The group must exist at this moment, but the region records just its number and does not
    // keep it alive.
    if (AX_S32 s = TheGroups().Find(IvpsGrp, &group)) return s;
    Regions& r = TheRegions();
    std::lock_guard lock(r.mu);
    auto it = r.table.find(hRegion);
    if (it == r.table.end()) return Status(AX_ERR_UNEXIST);
    auto& at = it->second.attached;
    const std::pair<IVPS_GRP, IVPS_FILTER> place(IvpsGrp, nFilter);
    // Refusing duplicates keeps OverlaysOf from returning the same layers twice for one filter.
    if (std::find(at.begin(), at.end(), place) != at.end()) return Status(AX_ERR_EXIST);
    at.push_back(place);
    return AX_SUCCESS;
  });
}

// Does not look the group up, so a region can still be detached after its group has been
// destroyed.
AX_S32 AX_IVPS_RGN_DetachFromFilter(IVPS_RGN_HANDLE hRegion, IVPS_GRP IvpsGrp, IVPS_FILTER nFilter) {
  if (AX_S32 injected = Enter(__func__)) return injected;
  Regions& r = TheRegions();
  std::lock_guard lock(r.mu);
  auto it = r.table.find(hRegion);
  if (it == r.table.end()) return Status(AX_ERR_UNEXIST);
  auto& at = it->second.attached;
  auto place = std::find(at.begin(), at.end(), std::pair<IVPS_GRP, IVPS_FILTER>(IvpsGrp, nFilter));
  if (place == at.end()) return Status(AX_ERR_UNEXIST);
  at.erase(place);
  return AX_SUCCESS;
}

// Works in three steps: fetch the layer being replaced under the lock, build the new one without
// it, then lock again to store it. Concurrent updates of one z-index do not mix; the last to store
// wins.
AX_S32 AX_IVPS_RGN_Update(IVPS_RGN_HANDLE hRegion, const AX_IVPS_RGN_DISP_GROUP_T* ptDisp) {
  if (AX_S32 injected = Enter(__func__)) return injected;
  if (ptDisp == nullptr) return Status(AX_ERR_NULL_PTR);
  return Guarded(AX_ID_IVPS, [&] {
    // Holding a share keeps the old layer alive while OverlayOf reads it, even if another thread
    // replaces it meanwhile.
    std::shared_ptr<const Overlay> previous;  // the layer this update replaces
    {
      Regions& r = TheRegions();
      std::lock_guard lock(r.mu);
      auto it = r.table.find(hRegion);
      if (it == r.table.end()) return Status(AX_ERR_UNEXIST);
      if (auto layer = it->second.layers.find(ptDisp->tChnAttr.nZindex); layer != it->second.layers.end()) {
        previous = layer->second;
      }
    }
    // Built outside the lock: bitmaps are copied and converted here, once per update.
    auto overlay = std::make_shared<Overlay>();
    // A failure returns before anything is stored, so the region goes on showing its old layer.
    if (AX_S32 s = OverlayOf(*ptDisp, previous.get(), overlay.get())) return s;
    Regions& r = TheRegions();
    std::lock_guard lock(r.mu);
    // Looked up again because the region may have been destroyed while the lock was open; the
    // earlier iterator cannot be reused.
    auto it = r.table.find(hRegion);
    if (it == r.table.end()) return Status(AX_ERR_UNEXIST);
    // Read before the move below, which leaves `overlay` empty.
    const int z = overlay->zindex;
    it->second.layers[z] = std::move(overlay);
    return AX_SUCCESS;
  });
}

}  // extern "C"
